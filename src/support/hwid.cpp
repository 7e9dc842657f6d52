/*
 * Builds one text from two machine values, a network hardware address and the machine id, and
 * hashes it. hash_of calls fingerprint_text, which asks primary_interface for a name, reads that
 * interface's address and adds the cleaned id. Files are read through slurp, and a value that is
 * unreadable or malformed becomes an empty string instead of an error, so a digest comes out
 * either way.
 */
#include "src/support/hwid.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include "src/core/fileio.h"
#include "src/core/text.h"
#include "src/store/sha256.h"

namespace hwid {
namespace {

std::optional<std::string> slurp(const std::filesystem::path& p) {
  auto text = storage::read_bytes(p, storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!text) return std::nullopt;
  return text::to_valid_utf8(*text);
}

// Takes one or two hex digits after an optional plus sign: "a" gives 10, "+1f" gives 31, and "" or
// "123" gives nothing.
std::optional<unsigned> hex_byte(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.size() > 2) return std::nullopt;
  unsigned v = 0;
  for (char c : part) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return v;
}

std::string address_of(const Sources& from, const std::string& name) {
  auto text = slurp(from.net / name / "address");
  return text ? mac_text(*text) : std::string();
}

}  // namespace

std::string mac_text(std::string_view address) {
  address = text::trim_unicode(address);
  std::string out;
  std::size_t at = 0;
  // The bound includes size() so that a trailing colon yields one last empty part; substr accepts
  // that position.
  while (at <= address.size()) {
    std::size_t colon = address.find(':', at);
    std::string_view part = address.substr(at, colon == address.npos ? address.npos : colon - at);
    // A part that does not parse is skipped, not fatal; the length check at the end decides.
    // "a:b:c:1:2:3" becomes "0a0b0c010203".
    if (auto b = hex_byte(part)) {
      out.push_back("0123456789abcdef"[*b >> 4]);
      out.push_back("0123456789abcdef"[*b & 15]);
    }
    if (colon == address.npos) break;
    at = colon + 1;
  }
  if (out.size() != 12 || out == "000000000000") return {};
  return out;
}

std::string id_text(std::string_view id) {
  id = text::trim_unicode(id);
  if (id.size() < 32) return {};
  std::string out;
  for (char c : id) {
    if (c >= 'a' && c <= 'f')
      out.push_back(static_cast<char>(c - 32));
    else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-')
      out.push_back(c);
    else
      return {};
  }
  return out;
}

std::string primary_interface(const Sources& from) {
  if (auto table = slurp(from.route)) {
    std::istringstream in(*table);
    std::string line, best;
    long best_metric = 0;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string iface, dest, gateway, flags, refcnt, use;
      long metric = 0;
      if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric)) continue;
      if (dest != "00000000" || address_of(from, iface).empty()) continue;
      // The strict comparison keeps the first row among equal metrics.
      if (best.empty() || metric < best_metric) best = iface, best_metric = metric;
    }
    if (!best.empty()) return best;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(from.net, ec))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so sorting keeps the fallback choice the same between runs.
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (n != "lo" && !address_of(from, n).empty()) return n;
  return {};
}

std::string fingerprint_text(const Sources& from) {
  std::string iface = primary_interface(from);
  std::string mac = iface.empty() ? std::string() : address_of(from, iface);
  auto id = slurp(from.machine_id);
  // The separators stay when a value is missing: with neither value the text is "||".
  return "|" + mac + "|" + (id ? id_text(*id) : std::string());
}

std::string hash_of(const Sources& from) {
  sha256::Hasher h;
  sha256::update(h, fingerprint_text(from));
  return sha256::hex(sha256::finish(h));
}

const std::string& hardware_hash() {
  static const std::string once = hash_of(Sources{});
  return once;
}

}  // namespace hwid
