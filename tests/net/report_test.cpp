#include "src/net/report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NetReportProxy, ValuesAreMadeSafe) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:pw@proxy.example:3128/", "http://<скрыто>@proxy.example:3128/"},
      {"http://proxy.example:3128/path?token=1#f", "http://proxy.example:3128/path"},
      {"localhost,127.0.0.1,.corp.example", "localhost,127.0.0.1,.corp.example"},
      {"a.example; b.example", "a.example;b.example"},
      {"a.example, b.example;c", "a.example;b.example;c"},
      {"https=proxy.example:8080", "https=proxy.example:8080"},
      {"socks5h://[::1]:1080", "socks5h://[::1]:1080"},
      {"fe80::1", "fe80::1"},
      {"*.example", "*.example"},
      {"proxy .example", "задан, но прочитать его не удалось"},
      {"http://pro xy", "задан, но прочитать его не удалось"},
      {"http://proxy:123456", "задан, но прочитать его не удалось"},
      {"http://", "задан, но прочитать его не удалось"},
      {"bad^host", "задан, но прочитать его не удалось"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::safe_proxy_value(c.in), c.want) << c.in;
}

TEST(NetReportProxy, SameValuesShareOnePart) {
  using E = net::ProxyEntry;
  EXPECT_EQ(net::join_proxy_entries({}), "нет");
  EXPECT_EQ(net::join_proxy_entries({E{"HTTPS_PROXY", "=", "   "}}), "нет");
  EXPECT_EQ(net::join_proxy_entries({E{"HTTPS_PROXY", "=", "http://u:p@px:1"},
                                     E{"https_proxy", "=", "http://u:p@px:1"},
                                     E{"NO_PROXY", "=", "a,b"}}),
            "HTTPS_PROXY/https_proxy=http://<скрыто>@px:1; NO_PROXY=a,b");
  EXPECT_EQ(
      net::join_proxy_entries({E{"система", ": ", "px:8080"}, E{"ALL_PROXY", "=", "px:8080"}}),
      "система: px:8080; ALL_PROXY=px:8080");
}

TEST(NetReport, KeyTail) {
  EXPECT_EQ(net::key_tail(std::nullopt), "нет");
  EXPECT_EQ(net::key_tail("   "), "нет");
  EXPECT_EQ(net::key_tail("abc"), "…abc");
  EXPECT_EQ(net::key_tail(" sk-123456789 "), "…6789");
  EXPECT_EQ(net::key_tail("ключключ"), "…ключ");
}

TEST(NetReport, DerNames) {
  const std::string org("\x06\x03\x55\x04\x0A", 5);
  const std::string cn("\x06\x03\x55\x04\x03", 5);
  const std::string der =
      "\x30\x10" + org + "\x0C\x04Test" + "xx" + cn + "\x13\x02" + "CA" + cn + "\x0C\x04leaf";
  EXPECT_EQ(net::der_name(der, org).value_or("-"), "Test");
  EXPECT_EQ(net::der_name(der, cn).value_or("-"), "CA");
  EXPECT_EQ(net::issuer_text(der).value_or("-"), "Test / CA");
  EXPECT_EQ(net::issuer_text(cn + "\x0C\x02" + "CA").value_or("-"), "CA");
  EXPECT_FALSE(net::der_name(org + "\x0C\x09short", org).has_value()) << "length past the end";
  EXPECT_FALSE(net::der_name(org + "\x0C\x00", org).has_value());
  EXPECT_FALSE(net::der_name(org + "\x0C\x02\xff\xfe", org).has_value()) << "not UTF-8";
  EXPECT_FALSE(net::issuer_text("no names").has_value());
}

TEST(NetReport, SystemLineNamesTheArchitecture) {
  const std::string line = net::windows_version();
  EXPECT_TRUE(line.ends_with("(x86_64)") || line == "linux x86_64") << line;
}

}  // namespace
