#pragma once
// The command handler, the dispatcher and the declarative rows of the command table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "src/shell/ipc.h"
#include "src/core/app.h"
#include "src/core/args.h"
#include "src/core/json_scan.h"

namespace lib {

using shell::CallRequest;
using shell::Payload;
using shell::Reply;
using shell::Responder;
using json = jsonx::json;

enum class Kind : std::uint8_t { Sync, Async };
// Where an asynchronous row's task runs: worker threads for bodies that never block,
// the blocking pool for bodies that wait on files, processes or the network.
enum class Pool : std::uint8_t { Workers, Blocking };

using Invoker = void (*)(CallRequest&&);

// How a row's call is answered: with what the body returns; with null, for a body that returns
// nothing (the dispatcher answers once it has run); or by the body itself, later, through the
// responder (or the raw request) it takes.
enum class Answer : std::uint8_t { Value, Null, Later };

struct Row {
  std::string_view name;
  Kind kind;
  Pool pool;
  Invoker invoke;
  Answer answer = Answer::Value;
};

// Runs a synchronous row at once; an asynchronous row's request moves into a task on its pool.
void dispatch_row(const Row& row, CallRequest&& request);

std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

// ---- Parameter descriptors of a row -------------------------------------------------------

template <std::size_t N>
struct Lit {
  char s[N];
  constexpr Lit(const char (&a)[N]) { std::copy_n(a, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

// A keyed argument of type T under the camel-case key K.
template <class T, Lit K>
struct key {
  using stored = std::conditional_t<args::is_optional<T>::value, T, std::optional<T>>;
  static bool read(CallRequest& req, stored& out, std::string& err) {
    constexpr std::string_view name = K.view();
    if (req.payload.is_bytes()) {
      err = args::invalid_args(name, req.name, args::bytes_payload(req.name, name));
      return false;
    }
    auto v = args::read_key<T>(req.payload.as_json(), name, req.name);
    if (!v) {
      err = std::move(v.error());
      return false;
    }
    out = std::move(*v);
    return true;
  }
  static T pass(stored& v) {
    if constexpr (args::is_optional<T>::value)
      return std::move(v);
    else
      return std::move(*v);
  }
};

// A keyed argument of a row whose body is mostly long texts (the document saves): a JSON body
// still to be read goes through the fast reader instead of the generic one; otherwise the same
// as key<T, K>, refusals included. A text argument, and the texts of a map of texts, are moved out
// of the body, not copied.
template <class T, Lit K>
struct body_key {
  static constexpr bool reads_text = true;
  using type = T;
  using stored = typename key<T, K>::stored;
  static bool read(CallRequest& req, stored& out, std::string& err) {
    if (req.payload.is_text()) {
      // The body is given up to the reader: a document in it is decoded in its own buffer.
      auto parsed = jsonx::parse_body_text(std::get<shell::JsonText>(req.payload.data));
      if (!parsed) {
        err = std::move(parsed.error());
        return false;
      }
      req.payload = Payload(std::move(*parsed));
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!req.payload.is_bytes() && req.payload.as_json().is_object()) {
        auto& p = std::get<json>(req.payload.data);
        auto it = p.find(K.view());
        if (it != p.end() && it->is_string()) {
          out = std::move(it->template get_ref<std::string&>());
          return true;
        }
      }
    }
    if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      if (!req.payload.is_bytes() && req.payload.as_json().is_object()) {
        auto& p = std::get<json>(req.payload.data);
        auto it = p.find(K.view());
        if (it != p.end() && it->is_object() &&
            std::all_of(it->begin(), it->end(), [](const json& v) { return v.is_string(); })) {
          T texts;
          for (auto m = it->begin(); m != it->end(); ++m)
            texts.insert_or_assign(m.key(), std::move(m->template get_ref<std::string&>()));
          out = std::move(texts);
          return true;
        }
      }
    }
    return key<T, K>::read(req, out, err);
  }
  static T pass(stored& v) { return key<T, K>::pass(v); }
};

// Reads a row's parameters (or a body's keys) in order into `vals`, stopping at the first refusal.
template <class... P>
bool read_params(CallRequest& req, std::tuple<typename P::stored...>& vals, std::string& err) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (P::read(req, std::get<I>(vals), err) && ...);
  }(std::index_sequence_for<P...>{});
}

// The body of a row whose command reads it itself, to act on the body's long text while it is
// still being decoded (the document saves write it to disk as it comes): its keys, body_key
// descriptors, are those of the row, with the values and the refusals body_key gives.
template <class... K>
class BodyReader {
 public:
  explicit BodyReader(CallRequest& req) : req_(&req) {}

  // Reads a JSON body still to be read, handing `tap` the long text's pieces as they are decoded
  // (jsonx::parse_body_text) and an empty piece when the decoding has ended, then takes the keys in
  // their order: their values, or the refusal of the body or of the first key that has none.
  std::expected<std::tuple<typename K::type...>, std::string> read(const jsonx::TextTap& tap = {}) {
    if (req_->payload.is_text()) {
      auto counted = [&](std::string_view piece) {
        if (!tapped_) start_ = piece.data();
        tapped_ += piece.size();
        if (tap) tap(piece);
      };
      auto parsed = jsonx::parse_body_text(std::get<shell::JsonText>(req_->payload.data), counted);
      // The end of the pieces, before anything here can free the buffer they lie in: a tap still
      // using them (a writer on its own thread) is done with them now.
      if (tap) tap(std::string_view{});
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      req_->payload = Payload(std::move(*parsed));
    }
    std::tuple<typename K::stored...> vals{};
    std::string err;
    if (!read_params<K...>(*req_, vals, err)) return std::unexpected(std::move(err));
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<typename K::type...>(K::pass(std::get<I>(vals))...);
    }(std::index_sequence_for<K...>{});
  }
  // Whether the pieces the tap was handed make up exactly `text`: the text still lies in the
  // buffer they were decoded into, and is as long as they were together.
  bool tapped(std::string_view text) const {
    return tapped_ > 0 && text.data() == start_ && text.size() == tapped_;
  }

 private:
  CallRequest* req_;
  const char* start_ = nullptr;
  std::size_t tapped_ = 0;
};

template <class... K>
struct body_reader {
  static constexpr bool reads_text = true;
  using stored = std::optional<BodyReader<K...>>;
  static bool read(CallRequest& req, stored& out, std::string&) {
    out.emplace(req);
    return true;
  }
  static BodyReader<K...>& pass(stored& v) { return *v; }
};

// Whether a row's parameters read a JSON body still to be read themselves.
template <class P>
constexpr bool reads_text_v = requires { P::reads_text; };

// A shared state object, taken by type.
template <class T>
struct state {
  using stored = T*;
  static bool read(CallRequest&, stored& out, std::string&) {
    out = &current_app().state<T>();
    return true;
  }
  static T& pass(stored& v) { return *v; }
};

// The application handle.
struct app_handle {
  using stored = App*;
  static bool read(CallRequest&, stored& out, std::string&) {
    out = &current_app();
    return true;
  }
  static App& pass(stored& v) { return *v; }
};

// The request as it came (byte body and headers).
struct raw_request {
  using stored = CallRequest*;
  static bool read(CallRequest& req, stored& out, std::string&) {
    out = &req;
    return true;
  }
  static CallRequest& pass(stored& v) { return *v; }
};

// The answer channel, for bodies that answer later (their return type is void).
struct responder {
  using stored = Responder;
  static bool read(CallRequest& req, stored& out, std::string&) {
    out = req.responder;
    return true;
  }
  static Responder pass(stored& v) { return v; }
};

// ---- Answers --------------------------------------------------------------------------------

inline Reply to_reply(Reply r) {
  return r;
}
inline Reply to_reply(shell::WrittenJson w) {
  return Reply::written_of(std::move(w));
}
template <class T>
Reply to_reply(std::expected<T, std::string> r) {
  if (!r) return Reply::error(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    return Reply::value_of(nullptr);
  else if constexpr (std::is_same_v<T, shell::WrittenJson>)
    return Reply::written_of(std::move(*r));
  else
    return Reply::value_of(json(std::move(*r)));
}
template <class T>
Reply to_reply(std::expected<T, json> r) {
  if (!r) return Reply::error(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    return Reply::value_of(nullptr);
  else
    return Reply::value_of(json(std::move(*r)));
}
template <class T>
requires(!std::is_same_v<std::decay_t<T>, Reply> &&
         !std::is_same_v<std::decay_t<T>, shell::WrittenJson>) Reply to_reply(T&& v) {
  return Reply::value_of(json(std::forward<T>(v)));
}

// Whether a parameter hands the body the means to answer on its own.
template <class P>
constexpr bool answers_itself_v = std::is_same_v<P, responder> || std::is_same_v<P, raw_request>;

template <auto Body, class... P>
constexpr Answer answer_of() {
  using R = decltype(Body(P::pass(std::declval<typename P::stored&>())...));
  if constexpr (!std::is_void_v<R>) return Answer::Value;
  if constexpr ((answers_itself_v<P> || ...)) return Answer::Later;
  return Answer::Null;
}

template <auto Body, class... P>
void run_row(CallRequest&& req) {
  std::tuple<typename P::stored...> vals{};
  std::string err;
  if constexpr (!(reads_text_v<P> || ...)) {
    if (auto read = req.payload.read_text(); !read) {
      req.responder.respond(Reply::error(read.error()));
      return;
    }
  }
  if (!read_params<P...>(req, vals, err)) {
    req.responder.respond(Reply::error(std::move(err)));
    return;
  }
  auto call = [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return Body(P::pass(std::get<I>(vals))...);
  };
  using R = decltype(call(std::index_sequence_for<P...>{}));
  if constexpr (std::is_void_v<R>) {
    call(std::index_sequence_for<P...>{});
    // A body that returns nothing and cannot answer itself has done its work: the call's answer
    // is null, so no page call waits for one that never comes.
    if constexpr (answer_of<Body, P...>() == Answer::Null)
      req.responder.respond(Reply::value_of(nullptr));
  } else {
    req.responder.respond(to_reply(call(std::index_sequence_for<P...>{})));
  }
}

template <auto Body, class... P>
constexpr Row sync_row(std::string_view name) {
  return Row{name, Kind::Sync, Pool::Workers, &run_row<Body, P...>, answer_of<Body, P...>()};
}
template <auto Body, class... P>
constexpr Row async_row(std::string_view name) {
  return Row{name, Kind::Async, Pool::Workers, &run_row<Body, P...>, answer_of<Body, P...>()};
}
template <auto Body, class... P>
constexpr Row blocking_row(std::string_view name) {
  return Row{name, Kind::Async, Pool::Blocking, &run_row<Body, P...>, answer_of<Body, P...>()};
}

// Each wing's rows, joined into one table at compile time.
template <std::size_t... N>
constexpr std::array<Row, (N + ...)> join_rows(const std::array<Row, N>&... parts) {
  std::array<Row, (N + ...)> out{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}

// The wings' row lists live in this namespace, so the descriptors above read unqualified.
namespace rows {
using S = std::string;
}

}  // namespace lib
