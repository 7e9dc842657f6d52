#pragma once
// Filter-graph text as ffmpeg's graph parser reads it: filters with their link labels, names and
// option texts, with ffmpeg's quoting ('...') and backslash escapes undone at each level.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ffmpeg {

// One filter of a chain.
struct GraphFilter {
  std::vector<std::string> inputs;  // labels before the name
  std::string name;                 // the filter's name, any "@id" cut off
  std::string options;              // after "=", one level of quoting undone
  std::vector<std::string> outputs;
  std::size_t begin = 0;  // its bytes in the text, the separator after it left out
  std::size_t end = 0;
  char separator = 0;  // ',' or ';' after it, 0 at the end of the text
};

enum class GraphFault {
  OpenQuote,       // a quote left open: it would swallow what follows the text in a graph
  TrailingEscape,  // a backslash at the very end: it would escape what follows
  BadLabel,        // "[" without "]", or an empty label
  Stray,           // something after a filter that is neither a separator nor the end
};
struct GraphError {
  GraphFault fault;
  std::size_t at = 0;  // byte where the fault stands
  std::string name;    // the filter being read, when its name was read
};

// The filters of a chain fragment, which may be empty or end with a separator. ";" separates
// filters as it does chains in a whole graph.
std::expected<std::vector<GraphFilter>, GraphError> split_filters(std::string_view text);

// The keys given as "key=value" in a filter's option text (the filter's own option syntax:
// ":"-separated pairs, one more level of quoting), in order; values without a key are skipped.
std::vector<std::string> option_keys(std::string_view options);

}  // namespace ffmpeg
