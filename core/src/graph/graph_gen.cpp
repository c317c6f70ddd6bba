/*
 * Turns the JSON text of a graph file into a GraphSpec: the graph together with the initialisation
 * values its constants refer to. from_json reads the file and passes its text to from_json_str,
 * which builds the initialisation objects, then the network configuration, the nodes in file order
 * and the post nodes, and finally checks the constants. Each step resolves names against what
 * earlier steps have stored, so the order matters: a node can name only nodes that come before it.
 * One EntryBudget is shared by the initialisation objects and the offset lists of the file. The
 * first problem ends the load as a LoadError.
 */
#include "graph/graph_gen.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "graph/dependency_counts.hpp"
#include "graph/factor.hpp"
#include "korva/types/debug_text.hpp"
#include "korva/types/parsers.hpp"
#include "korva/types/text.hpp"
#include "korva/types/unicode.hpp"
#include "korva/types/utf8.hpp"
#include "support/debug.hpp"
#include "support/log.hpp"

namespace korva::graph_gen {
namespace {

using json_structs::ArgJson;
using json_structs::NodeJson;

constexpr std::string_view kTarget = "korva_core::graph_gen";

// Takes finished text as it is, so braces in a name that is already part of the message are not
// read as format fields. The returned std::unexpected converts to std::expected with whatever
// value type the caller returns, which lets one helper serve them all.
std::unexpected<LoadError> fail(std::string text) {
  return std::unexpected(LoadError::message(std::move(text)));
}

// The format string is checked against the arguments at compile time, so it has to be a literal;
// text produced at run time goes to the overload above.
template <class... Args>
std::unexpected<LoadError> fail(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// --- Texts ------------------------------------------------------------------------------

// Lower-casing context of the final-sigma rule. Cased: a letter with a case mapping, as the
// C.UTF-8 locale gives it (the few cased letters without one, such as U+00AA, count as
// uncased). Case-ignorable: combining marks (Grapheme_Extend) and the word-inner
// punctuation of word breaking (apostrophes, full stop, colon, middle dots).
bool is_cased(char32_t c, locale_t locale) {
  // ASCII is answered without the locale, so it works even when the locale could not be created.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Without a locale there is no mapping to ask for, and the character counts as uncased.
  if (locale == locale_t{}) return false;
  const auto w = static_cast<wint_t>(c);
  // Both directions are needed: a capital changes under lower-casing, a small letter only under
  // upper-casing. A digit or an ideograph changes under neither and is uncased.
  return towlower_l(w, locale) != w || towupper_l(w, locale) != w;
}

// Characters that the word-end test looks through, so a sigma followed by an apostrophe and
// another letter still counts as inside its word. The default branch covers the combining marks.
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case U'\u00B7':
    case U'\u0387':
    case U'\u055F':
    case U'\u05F4':
    case U'\u2018':
    case U'\u2019':
    case U'\u2024':
    case U'\u2027':
    case U'\uFE13':
    case U'\uFE52':
    case U'\uFE55':
    case U'\uFF07':
    case U'\uFF0E':
    case U'\uFF1A':
      return true;
    default:
      return unicode::is_grapheme_extend(c);
  }
}

// Capital sigma lower-cases to the final form at the end of a word: a cased letter before it
// and none after it, case-ignorable characters skipped both ways. `start` and `end` bound
// the sigma in `text`.
bool ends_a_word(std::string_view text, std::size_t start, std::size_t end, locale_t locale) {
  bool cased_before = false;
  // Goes back one character per round. Continuation bytes have the top bits 10, so the inner loop
  // moves to the byte that starts the character. This relies on valid UTF-8, as does the decoding
  // below.
  for (std::size_t pos = start; pos > 0;) {
    std::size_t lead = pos - 1;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    // decode moves the index it is given forward, so it works on a copy while pos takes the start
    // of the character, ready for the next round.
    std::size_t i = lead;
    const char32_t c = utf8::decode(text, i);
    pos = lead;
    if (is_case_ignorable(c)) continue;
    // The nearest character that is not ignorable settles the question, whether it is cased or
    // not.
    cased_before = is_cased(c, locale);
    break;
  }
  // A sigma with no letter before it, such as one standing alone, keeps the ordinary small form.
  if (!cased_before) return false;
  for (std::size_t i = end; i < text.size();) {
    const char32_t c = utf8::decode(text, i);
    if (is_case_ignorable(c)) continue;
    // As before the sigma, the first character that is not ignorable decides: a letter means the
    // word goes on, a space means it has ended.
    return !is_cased(c, locale);
  }
  // Nothing but ignorable characters follows, or nothing at all, and the end of the text ends the
  // word.
  return true;
}

// The Unicode lower-case mapping of valid UTF-8 text (what the reader hands over).
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Created once, on the first call, and kept for the life of the process. Naming the locale makes
  // the result independent of the one the process has set. If the system does not provide it the
  // handle is null, and the letters that have no branch of their own below are left unchanged.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // ASCII bytes need neither decoding nor the locale; the result is the same one byte long.
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = utf8::decode(text, i);
    // Needs a branch of its own because towlower_l returns a single character, and this mapping
    // has two.
    if (c == U'\u0130') {
      out += "i\xCC\x87";  // its full mapping: i and a combining dot above
      continue;
    }
    if (c == U'\u03A3') {
      // decode has already moved i past the sigma, so start and i are the bounds that ends_a_word
      // expects.
      utf8::append(out, ends_a_word(text, start, i, utf8_locale) ? U'\u03C2' : U'\u03C3');
      continue;
    }
    const char32_t lower =
        utf8_locale != locale_t{}
            ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale))
            : c;
    // An unchanged character is copied as the bytes it came in.
    if (lower == c) {
      out.append(text.substr(start, i - start));
    } else {
      utf8::append(out, lower);
    }
  }
  return out;
}

// --- Named values ---------------------------------------------------------------------------

enum class Named : std::uint8_t { kValue, kUnknown, kNotCount, kEmpty };

// value has a meaning only in state kValue; in the others it stays 0 and must not be used as a
// count.
struct NamedValue {
  Named state = Named::kUnknown;
  std::uint64_t value = 0;
};

// Only the first value of an object matters: one that holds 8 and 9 stands for 8. The index gives
// positions in init_values, so both must come from the same build of the objects.
NamedValue named_value(std::string_view name, const InitValues& init_values,
                       const ObjectIndex& object_index) {
  const auto found = object_index.find(name);
  if (found == object_index.end()) return {Named::kUnknown};
  const std::vector<CmTypes>& values = init_values[found->second];
  if (values.empty()) return {Named::kEmpty};
  const auto count = factor::count_of(values.front());
  if (!count) return {Named::kNotCount};
  return {Named::kValue, *count};
}

// --- Offset lists ---------------------------------------------------------------------------

// Charges `count` offsets to the file's budget, when the caller loads a whole file.
std::expected<void, LoadError> charge(EntryBudget* budget, std::uint64_t count) {
  // A null budget means that nobody is keeping account, and nothing is limited here.
  if (budget == nullptr) return {};
  if (auto charged = budget->charge(count); !charged) return fail(std::move(charged.error()));
  return {};
}

// Accepts literal integers only, without a lookup of named objects. White space around a piece is
// dropped, so "1, 2,3" gives 1, 2, 3, and the order and any repeated offsets stay as written. The
// first piece that is not an integer ends the parse.
std::expected<std::vector<std::int64_t>, LoadError> parse_list(std::string_view text,
                                                               std::string_view pred,
                                                               EntryBudget* budget) {
  // One more than the number of commas, known before anything is parsed. It is charged before the
  // reserve, so a list beyond the budget does not allocate its offsets.
  const auto count = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  if (auto charged = charge(budget, count); !charged) return std::unexpected(charged.error());
  std::vector<std::int64_t> offsets;
  offsets.reserve(count);
  while (true) {
    const std::size_t comma = text.find(',');
    // After the last comma the search returns npos, and substr then takes the rest of the text;
    // the check further down ends the loop.
    const std::string_view piece = text::trim_white_space(text.substr(0, comma));
    const auto offset = text::parse_decimal<std::int64_t>(piece);
    if (!offset) return fail("Invalid index '{}' in predecessor '{}'", piece, pred);
    offsets.push_back(*offset);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return offsets;
}

// One bound of a range: a literal integer, or a named value. `is_end` picks the messages
// and the meaning: a literal end n stands for the bound n + 1, a named end v for v.
std::expected<Int128, LoadError> range_bound(std::string_view piece, std::string_view pred,
                                             bool is_end, const InitValues& init_values,
                                             const ObjectIndex& object_index) {
  // Chooses the word for the messages, so that start and end share one set of texts.
  const std::string_view which = is_end ? "end" : "start";
  if (const auto literal = text::parse_decimal<std::int64_t>(piece)) {
    // The result is always an exclusive bound on the end side: "0-7" gives 8, and "0-size" with
    // size 8 gives 8 as well, eight offsets either way. The sum is done in 128 bits, so a literal
    // end at the largest 64-bit integer does not overflow.
    return static_cast<Int128>(*literal) + (is_end ? 1 : 0);
  }
  // Reached only when the piece is not an integer, so a literal wins over an object whose name
  // consists of digits.
  const NamedValue named = named_value(piece, init_values, object_index);
  switch (named.state) {
    case Named::kValue:
      return static_cast<Int128>(named.value);
    case Named::kUnknown:
      return fail("Invalid range {} '{}' in predecessor '{}'", which, piece, pred);
    case Named::kNotCount:
      return fail("Range {} '{}' is not a valid non-negative integer", which, piece);
    case Named::kEmpty:
      return fail("Range {} '{}' names an object that holds no values", which, piece);
  }
  // The switch handles the four states; this return gives the function a result on the path behind
  // it.
  return fail("Invalid range {} '{}' in predecessor '{}'", which, piece, pred);
}

std::expected<std::vector<std::int64_t>, LoadError> parse_range(std::string_view text,
                                                                std::string_view pred,
                                                                const InitValues& init_values,
                                                                const ObjectIndex& object_index,
                                                                EntryBudget* budget) {
  const std::size_t dash = text.find('-');
  const std::string_view start_piece = text.substr(0, dash);
  // Relies on the caller having found a dash. Without one, dash + 1 would wrap to 0 and the whole
  // text would serve as both bounds.
  std::string_view end_piece = text.substr(dash + 1);
  end_piece = end_piece.substr(0, end_piece.find('-'));  // pieces past the second are ignored

  const auto start = range_bound(start_piece, pred, false, init_values, object_index);
  if (!start) return std::unexpected(start.error());
  const auto bound = range_bound(end_piece, pred, true, init_values, object_index);
  if (!bound) return std::unexpected(bound.error());

  std::vector<std::int64_t> offsets;
  // An empty range is not an error and costs no budget: "5-4" gives start 5 and bound 5, hence no
  // offsets. It also ensures that the count below is positive.
  if (*start >= *bound) return offsets;
  const Int128 count = *bound - *start;
  // Tested before the budget is charged and before memory is reserved. The subtraction cannot
  // overflow, because both bounds fit in 64 bits plus a sign and the type has 128.
  if (count > static_cast<Int128>(kMaxRangeOffsets)) {
    return fail("Range '{}' in predecessor '{}' has {} offsets; at most {} are allowed", text, pred,
                static_cast<UInt128>(count), kMaxRangeOffsets);
  }
  // Only named bounds reach past the signed 64-bit offsets.
  constexpr Int128 kMax = std::numeric_limits<std::int64_t>::max();
  // A named value is unsigned and may exceed the signed range, for example 2 to the power 63.
  if (*start > kMax)
    return fail("Range start '{}' is not a valid non-negative integer", start_piece);
  // Tests the last offset, not the bound. A literal end at the largest signed value gives a bound
  // one above it, yet its last offset still fits and is accepted.
  if (*bound - 1 > kMax)
    return fail("Range end '{}' is not a valid non-negative integer", end_piece);
  if (auto charged = charge(budget, static_cast<std::uint64_t>(count)); !charged) {
    return std::unexpected(charged.error());
  }
  offsets.reserve(static_cast<std::size_t>(count));
  // The counter stays 128 bits wide because the bound may be one above the largest signed 64-bit
  // value, which a 64-bit counter could not reach without overflow. Each offset itself has been
  // shown to fit.
  for (Int128 k = *start; k < *bound; ++k) offsets.push_back(static_cast<std::int64_t>(k));
  return offsets;
}

std::expected<std::vector<std::int64_t>, LoadError> parse_single(std::string_view text,
                                                                 std::string_view pred,
                                                                 const InitValues& init_values,
                                                                 const ObjectIndex& object_index,
                                                                 EntryBudget* budget) {
  // A single offset costs one entry, so many one-offset arguments also use up the budget of the
  // file.
  if (auto charged = charge(budget, 1); !charged) return std::unexpected(charged.error());
  if (const auto literal = text::parse_decimal<std::int64_t>(text))
    return std::vector<std::int64_t>{*literal};
  // As with range bounds, a literal is tried first, and a name only after that.
  const NamedValue named = named_value(text, init_values, object_index);
  switch (named.state) {
    case Named::kValue:
      // Offsets are signed, while a count may use all 64 unsigned bits. A larger count is refused,
      // since the cast would turn it into a negative offset.
      if (named.value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::vector<std::int64_t>{static_cast<std::int64_t>(named.value)};
      }
      return fail("Index ref '{}' is not a valid non-negative integer", text);
    // Leaves the switch for the general message at the end, which also names the predecessor.
    case Named::kUnknown:
      break;
    case Named::kNotCount:
      return fail("Index ref '{}' is not a valid non-negative integer", text);
    case Named::kEmpty:
      return fail("Index ref '{}' names an object that holds no values", text);
  }
  return fail("Invalid index '{}' in predecessor '{}'", text, pred);
}

std::expected<std::vector<std::int64_t>, LoadError> parse_offsets(std::string_view text,
                                                                  std::string_view pred,
                                                                  const InitValues& init_values,
                                                                  const ObjectIndex& object_index,
                                                                  EntryBudget* budget) {
  // The comma is looked for first, so a list such as "-1, 0" is not mistaken for a range. A dash
  // in text without a comma means a range, and whatever has neither is a single integer or name.
  if (text.find(',') != std::string_view::npos) return parse_list(text, pred, budget);
  if (text.find('-') != std::string_view::npos) {
    return parse_range(text, pred, init_values, object_index, budget);
  }
  return parse_single(text, pred, init_values, object_index, budget);
}

// Reads text as a value of the named type and carries a failure on as a custom error, keeping its
// own wording.
std::expected<CmTypes, LoadError> typed(std::string type, std::string text) {
  auto value = string_to_cmtype(std::move(type), std::move(text));
  if (!value) return std::unexpected(LoadError::custom(std::move(value.error())));
  return std::move(*value);
}

std::expected<graph_struct::ConditionOp, LoadError> condition_op(const std::string& text) {
  if (const auto op = graph_struct::parse_condition_op(text)) return *op;
  return fail("Invalid condition operation '{}'", text);
}

// Keeps the order of the records, so position i in the result is record i, which is the number
// check_constants reports later. The first bad record ends the list, and nothing of it is
// returned.
std::expected<std::vector<Arg>, LoadError> parse_args(const std::vector<ArgJson>& records,
                                                      const InitValues& init_values,
                                                      const ObjectIndex& object_index,
                                                      const NodeIndex& node_index,
                                                      std::uint64_t workers, EntryBudget* budget) {
  std::vector<Arg> args;
  args.reserve(records.size());
  for (const ArgJson& record : records) {
    auto arg = parse_arg(record, init_values, object_index, node_index, workers, budget);
    if (!arg) return std::unexpected(std::move(arg.error()));
    args.push_back(std::move(*arg));
  }
  return args;
}

// --- Checks when loading ends ----------------------------------------------------------

// A Res constant must name a node, a Ref constant an initialisation object that holds at
// least one value: compilation and argument resolution index their tables with them.
// `owner` names the list's holder ("node 'a'"); it is formatted only for a refusal.
template <class Owner>
std::optional<std::string> check_constants(std::string_view what, const Owner& owner,
                                           const std::vector<Arg>& args, std::size_t node_count,
                                           const InitValues& init_values) {
  // The loop returns at the first constant that fails, so a message is about the lowest position
  // in its list.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const CmTypes& value = args[i].value;
    // Valid ids run from 0 to node_count - 1; in a graph of three nodes, 3 is already refused.
    // Values that parse_arg made from a predecessor pass through here too.
    if (const auto res = value.as_res(); res && *res >= node_count) {
      return fmt::format("{} {} of {} is a $res constant naming node {}, which is not in the graph",
                         what, i, owner(), *res);
    }
    if (const auto ref = value.as_ref()) {
      if (*ref >= init_values.size()) {
        return fmt::format(
            "{} {} of {} is a $ref constant naming initialization object {}, which does not "
            "exist",
            what, i, owner(), *ref);
      }
      // Comes after the bounds test, which must have passed before init_values is indexed.
      if (init_values[*ref].empty()) {
        return fmt::format(
            "{} {} of {} is a $ref constant naming initialization object {}, which holds no "
            "values",
            what, i, owner(), *ref);
      }
    }
  }
  return std::nullopt;
}

// Goes through the node's own arguments, then the loop arguments, then those of the condition, and
// reports the first problem found. kind separates "node" from "post node" in the message, as the
// two may share a name.
std::optional<std::string> check_node_constants(const Node& node, std::string_view kind,
                                                std::size_t node_count,
                                                const InitValues& init_values) {
  const auto owner = [&] { return fmt::format("{} '{}'", kind, node.name); };
  if (auto e = check_constants("Argument", owner, node.args, node_count, init_values)) return e;
  if (node.loop_args) {
    if (auto e = check_constants("Loop argument", owner, *node.loop_args, node_count, init_values))
      return e;
  }
  if (node.condition) {
    if (auto e = check_constants("Condition argument", owner, node.condition->args, node_count,
                                 init_values))
      return e;
  }
  return std::nullopt;
}

// Has to run on the finished graph: a written-out node number may mean a node that comes later in
// the file, and node_count is final only then. Post nodes are held to the same count, since a $res
// constant in them refers to the graph's ordinary nodes.
std::optional<std::string> check_all_constants(const graph::Graph& graph,
                                               const InitValues& init_values) {
  const std::size_t node_count = graph.nodes().size();
  // Null when the file has no network configuration; there is no index function to check then.
  if (const auto& config = graph.network_config()) {
    const auto owner = [] { return std::string("the index function"); };
    if (auto e = check_constants("Argument", owner, config->index_args, node_count, init_values))
      return e;
  }
  for (const Node& node : graph.nodes()) {
    if (auto e = check_node_constants(node, "node", node_count, init_values)) return e;
  }
  if (const auto& post = graph.post_nodes()) {
    for (const Node& node : *post) {
      if (auto e = check_node_constants(node, "post node", node_count, init_values)) return e;
    }
  }
  return std::nullopt;
}

// --- Files --------------------------------------------------------------------------------

class FileDescriptor {
 public:
  // Takes over the result of open as it is, -1 included, so the caller can test get() after
  // construction.
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  // A copy would close the same number twice, and by the second time it could belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A failed open left -1, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string strerror_text(int error_number) {
  char buffer[256];
  // Relies on the GNU form of strerror_r, which returns the text and may place it elsewhere than
  // in buffer. The returned pointer therefore has to be used, and the conversion to a string
  // copies the text before buffer goes out of scope.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace

// --- LoadError ------------------------------------------------------------------------------

std::string LoadError::display() const {
  // One overload for each kind of error that value_ can hold. std::visit does not compile when a
  // kind lacks one, so a new kind has to be given its text here and in debug.
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const json::Error& error) const { return error.display(); }
    std::string operator()(const IoError& error) const {
      // An error without a system number, such as text that is not valid UTF-8, is shown as its
      // plain text. With a number it reads like "No such file or directory (os error 2)".
      if (!error.os_error) return error.text;
      return fmt::format("{} (os error {})", error.text, *error.os_error);
    }
    std::string operator()(const CustomError& error) const { return error.details(); }
  };
  return std::visit(Visitor{}, value_);
}

std::string LoadError::debug() const {
  struct Visitor {
    // Needed for the I/O branch, which quotes the text display() produces and so includes the
    // error number. The visitor lives only for the visit, within the lifetime of the error.
    const LoadError& self;
    std::string operator()(const std::string& text) const { return debug_text::quoted_str(text); }
    std::string operator()(const json::Error& error) const { return error.debug(); }
    std::string operator()(const IoError&) const { return debug_text::quoted_str(self.display()); }
    std::string operator()(const CustomError& error) const { return error.debug_text(); }
  };
  return std::visit(Visitor{*this}, value_);
}

// --- Arguments and nodes ------------------------------------------------------------------

std::expected<Arg, LoadError> parse_arg(const ArgJson& record, const InitValues& init_values,
                                        const ObjectIndex& object_index,
                                        const NodeIndex& node_index, std::uint64_t workers,
                                        EntryBudget* budget) {
  // The value comes from one of three places. With a predecessor it is that node's id; with a text
  // that names an initialisation object it is the object's position; otherwise it is the text
  // itself. In each case the record's type decides how it is read. A condition may accompany any
  // of them and is parsed first.
  Arg arg;
  if (record.condition) {
    auto op = condition_op(record.condition->operation);
    if (!op) return std::unexpected(std::move(op.error()));
    auto value = typed(record.condition->value_type, record.condition->value);
    if (!value) return std::unexpected(std::move(value.error()));
    arg.condition.emplace(*op, std::move(*value));
  }

  if (record.predecessor) {
    const json_structs::PredJson& pred = *record.predecessor;
    const auto found = node_index.find(std::string_view(pred.name));
    // The index holds only nodes loaded before this one, so a node that names itself or a later
    // node is refused here. This keeps predecessor ids below the id of the node that reads them.
    if (found == node_index.end()) return fail("Unknown predecessor node '{}'", pred.name);
    graph_struct::PredecessorRef ref;
    ref.node = found->second;
    auto offsets = parse_offsets(pred.indexes, pred.name, init_values, object_index, budget);
    if (!offsets) return std::unexpected(std::move(offsets.error()));
    ref.indexes = std::move(*offsets);
    // Left at its default when the record gives none, which is not the same as a written group
    // size.
    if (pred.group_by) ref.group_by = pred.group_by->resolve(init_values, object_index, workers);
    // The id is formatted as text so that it takes the same path as a written value. With type
    // $res and a predecessor of id 1, the parser receives "1".
    auto value = typed(record.type, fmt::format("{}", ref.node));
    if (!value) return std::unexpected(std::move(value.error()));
    arg.value = std::move(*value);
    arg.predecessor = std::move(ref);
    // A value written beside a predecessor is not looked at.
    return arg;
  }

  if (!record.value) return arg;  // None, whatever the type
  std::expected<CmTypes, LoadError> value;
  // The name lookup comes before the type is considered. A $ref to an object stored at position 2
  // reaches the type parser as "2"; text that names no object goes there unchanged.
  if (const auto found = object_index.find(std::string_view(*record.value));
      found != object_index.end()) {
    value = typed(record.type, fmt::format("{}", found->second));
  } else {
    value = typed(record.type, *record.value);
  }
  if (!value) return std::unexpected(std::move(value.error()));
  arg.value = std::move(*value);
  return arg;
}

std::expected<Node, LoadError> parse_single_node(const NodeJson& record,
                                                 const InitValues& init_values,
                                                 const ObjectIndex& object_index,
                                                 const NodeIndex& node_index, std::uint64_t workers,
                                                 EntryBudget* budget) {
  // The id is left for the caller to set, because ordinary nodes and post nodes are numbered
  // separately.
  Node node;
  auto args = parse_args(record.args, init_values, object_index, node_index, workers, budget);
  if (!args) return std::unexpected(std::move(args.error()));
  node.args = std::move(*args);
  if (record.loop_args) {
    auto loop_args =
        parse_args(*record.loop_args, init_values, object_index, node_index, workers, budget);
    if (!loop_args) return std::unexpected(std::move(loop_args.error()));
    node.loop_args = std::move(*loop_args);
  }
  // One instance when the file gives no factor.
  node.factor = record.factor ? record.factor->resolve(init_values, object_index, workers) : 1;
  if (record.group_size) {
    node.group_size = record.group_size->resolve(init_values, object_index, workers);
  }
  if (record.loop) {
    node.loop = graph_struct::NodeLoop{
        record.loop->name,
        record.loop->factor ? record.loop->factor->resolve(init_values, object_index, workers) : 1};
  }
  if (record.condition) {
    const json_structs::NodeConditionJson& cond = *record.condition;
    auto op = condition_op(cond.operation);
    if (!op) return std::unexpected(std::move(op.error()));
    // Calls the parser directly and not through typed, so that the message can quote the
    // condition's text in front of the parser's explanation.
    auto value = string_to_cmtype(cond.value_type, cond.value);
    if (!value) {
      return fail("Failed to parse condition value '{}': {}", cond.value, value.error().details());
    }
    auto cond_args = parse_args(cond.args, init_values, object_index, node_index, workers, budget);
    if (!cond_args) return std::unexpected(std::move(cond_args.error()));
    node.condition =
        graph_struct::NodeCondition{*op, std::move(*value), cond.function, std::move(*cond_args)};
  }
  // Any other priority keeps the default of Node and is not refused here.
  if (record.priority == "high") {
    node.priority = graph_struct::kPriorityHigh;
  } else if (record.priority == "low") {
    node.priority = graph_struct::kPriorityLow;
  }
  if (record.use_workers) {
    auto spec = worker_range::WorkerRangeSpec::parse(*record.use_workers);
    if (!spec) {
      return fail("Invalid use_workers spec '{}': {}", *record.use_workers, spec.error().details());
    }
    node.use_workers = *spec;
  }
  node.name = record.name;
  node.function = record.function;
  return node;
}

// --- Network configuration ----------------------------------------------------------------

std::expected<GraphNetworkConfig, LoadError> parse_network_config(
    const json_structs::NetworkConfigJson& record, const InitValues& init_values,
    const ObjectIndex& object_index, const NodeIndex& node_index, std::uint64_t workers,
    const func_reg::FuncRegistry& registry, EntryBudget* budget) {
  GraphNetworkConfig config;
  // The comparison ignores case, so "UDP" and "Udp" are accepted. A refusal quotes the lower-cased
  // text, not the text as written in the file.
  const std::string socket_type = to_lower(record.socket_type);
  if (socket_type != "udp") {
    return fail("Unsupported socket type '{}'. Only 'udp' is currently supported.", socket_type);
  }
  config.socket_type = graph_struct::SocketType::Udp;
  config.num_sockets = record.num_sockets.resolve(init_values, object_index, workers);
  config.packet_length = record.packet_length.resolve(init_values, object_index, workers);
  config.stream_packets = record.stream_packets.resolve(init_values, object_index, workers);
  config.buffer_depth = record.buffer_depth;

  if (const auto found = object_index.find(std::string_view(record.address));
      found != object_index.end()) {
    // The address may be the name of an initialisation object, in which case its first value is
    // used and must be a String. Otherwise the text itself is the address, and its form is not
    // checked at this point.
    const std::vector<CmTypes>& values = init_values[found->second];
    if (values.empty()) {
      return fail("Network address '{}' names an object that holds no values", record.address);
    }
    auto text = values.front().as_string();
    if (!text) return fail("Network address must be a String type in init_objects");
    config.address = std::move(*text);
  } else {
    config.address = record.address;
  }
  config.start_port = record.start_port.resolve(init_values, object_index, workers);

  // An unknown function name is not an error here: the field stays empty, and code that uses the
  // configuration has to expect that. This differs from a name that fails to resolve in an
  // argument, which ends the load.
  const auto bind = [&](const std::string& name) -> std::optional<func_reg::NodeFn> {
    const func_reg::Entry* entry = registry.lookup(name);
    if (entry == nullptr) return std::nullopt;
    return entry->function;
  };
  config.extract_packet_func = bind(record.extract_packet_func);
  config.id_function = bind(record.id_function);
  config.index_function = bind(record.index_function.function);

  // from_json_str calls this before any node is in node_index, so an index argument that names a
  // predecessor is refused as unknown.
  auto index_args = parse_args(record.index_function.args, init_values, object_index, node_index,
                               workers, budget);
  if (!index_args) return std::unexpected(std::move(index_args.error()));
  config.index_args = std::move(*index_args);

  // Logged only once every field has been resolved. The packet function is given by its name from
  // the file, because the configuration holds just the bound function.
  log::info(kTarget,
            {{"socket_type", log::Display{std::string(socket_type_debug(config.socket_type))}},
             {"num_sockets", config.num_sockets},
             {"packet_length", config.packet_length},
             {"buffer_depth", config.buffer_depth},
             {"address", config.address},
             {"start_port", config.start_port},
             {"extract_packet_func", record.extract_packet_func}},
            "network configuration parsed");
  return config;
}

// --- Loading --------------------------------------------------------------------------------

std::expected<GraphSpec, LoadError> from_json_str(std::string_view text, std::uint64_t workers) {
  return from_json_str(text, workers, func_reg::installed());
}

std::expected<GraphSpec, LoadError> from_json_str(std::string_view text, std::uint64_t workers,
                                                  const func_reg::FuncRegistry& registry) {
  auto file = json_structs::read_graph_file(text);
  if (!file) return std::unexpected(LoadError::read(std::move(file.error())));

  // One budget for the whole file. A limit on each range alone would still let many ranges, each
  // within it, add up to far more memory than the file's size suggests.
  EntryBudget budget(kMaxFileEntries);
  // Comes first, because sizes, addresses, offsets and constants further on may name these
  // objects.
  auto objects = obj_gen::build_init_objects(file->initializations, workers, registry, &budget);
  if (!objects) return fail(std::move(objects.error()));
  // References into objects, not copies. The values are moved out at the very end, so nothing may
  // use init_values after that move.
  const InitValues& init_values = objects->values;
  const ObjectIndex& object_index = objects->index;

  GraphSpec spec;
  graph::Graph& graph = spec.graph;
  // Maps a name to a node id and grows as nodes are added, which is what limits predecessors to
  // earlier nodes.
  NodeIndex node_index;

  if (!file->network_config) {
    log::debug(kTarget, "no network_config found, skipping network receiver setup");
  } else {
    auto config = parse_network_config(*file->network_config, init_values, object_index, node_index,
                                       workers, registry, &budget);
    if (!config) return std::unexpected(std::move(config.error()));
    graph.set_network_config(*config);
  }

  const bool has_source = graph.network_config() != nullptr;
  const std::size_t node_count = file->nodes.size() + (has_source ? 1 : 0);
  // Ids are narrowed to 16 bits further down, so the number of nodes is limited before any id is
  // given out.
  if (node_count > kMaxNodes) {
    return fail("The graph has {} nodes, the source node included; at most {} are allowed",
                node_count, kMaxNodes);
  }
  // Post nodes are numbered from 0 on their own, hence a separate test with the same limit.
  if (file->post_nodes && file->post_nodes->size() > kMaxNodes) {
    return fail("The graph has {} post nodes; at most {} are allowed", file->post_nodes->size(),
                kMaxNodes);
  }
  node_index.reserve(node_count);

  // Wider than an id, so stepping past the last node does not wrap the counter itself.
  std::uint32_t next_id = 0;
  // The source node is not written in the file but made from the configuration: id 0 and one
  // instance per packet of a stream. It is added before the loop so that the file's nodes can name
  // it as a predecessor, and they are numbered from 1 in that case, otherwise from 0.
  if (has_source) {
    Node source;
    source.name = std::string(graph_struct::kNetworkNodeName);
    source.factor = graph.network_config()->stream_packets;
    source.id = 0;
    node_index.emplace(source.name, 0);
    graph.add_node(std::move(source));
    next_id = 1;
  }

  for (const NodeJson& record : file->nodes) {
    // The name is the source node's: such a node would either take over the source node's
    // entry or sit beside it as a node that never runs, and its streams would never end.
    if (record.name == graph_struct::kNetworkNodeName) {
      return fail("Node name '{}' is reserved for the network source node", record.name);
    }
    // Parsed before its own name enters the index, so a node cannot be its own predecessor.
    auto node = parse_single_node(record, init_values, object_index, node_index, workers, &budget);
    if (!node) return std::unexpected(std::move(node.error()));
    // Receives the nodes added so far, which include the predecessors of this one, because an
    // unknown name has already been refused. An empty text means there is no problem.
    if (std::string problem = dependency_counts::check_node(graph.nodes(), *node);
        !problem.empty()) {
      return fail(std::move(problem));
    }
    // The id equals the node's position in graph.nodes(), as each added node moves the counter by
    // one. Skipping a record without keeping the two in step would make predecessor ids point at
    // the wrong node.
    node->id = static_cast<std::uint16_t>(next_id);
    // When a name occurs twice, later records that use it mean the most recent node. The earlier
    // one stays in the graph, and arguments already resolved to its id keep it.
    node_index.insert_or_assign(node->name, node->id);
    graph.add_node(std::move(*node));
    ++next_id;
  }

  if (file->post_nodes && !file->post_nodes->empty()) {
    // Collected first and added once all of them have parsed. Their names do not enter node_index,
    // so a post node can read ordinary nodes but cannot be named as a predecessor by another post
    // node.
    std::vector<Node> post_nodes;
    post_nodes.reserve(file->post_nodes->size());
    for (const NodeJson& record : *file->post_nodes) {
      debug::print_debug("Adding post-node: {}", record.name);
      auto node =
          parse_single_node(record, init_values, object_index, node_index, workers, &budget);
      if (!node) return std::unexpected(std::move(node.error()));
      node->id = static_cast<std::uint16_t>(post_nodes.size());
      post_nodes.push_back(std::move(*node));
    }
    for (Node& node : post_nodes) graph.add_post_node(std::move(node));
  }

  // The last step, when all nodes exist and a constant with a higher node number can be judged.
  if (auto problem = check_all_constants(graph, init_values)) return fail(std::move(*problem));

  // Moves the storage that init_values refers to, so it has to stay behind the check above.
  spec.init_values = std::move(objects->values);
  return spec;
}

std::expected<GraphSpec, LoadError> from_json(std::string_view path, std::uint64_t workers) {
  return from_json(path, workers, func_reg::installed());
}

std::expected<GraphSpec, LoadError> from_json(std::string_view path, std::uint64_t workers,
                                              const func_reg::FuncRegistry& registry) {
  // The system call would cut the path at its first NUL and open another file.
  if (path.find('\0') != std::string_view::npos) {
    return fail("Cannot open graph file '{}': file name contained an unexpected NUL byte", path);
  }
  // A string_view need not end in a NUL, which open requires, so the path is copied.
  const std::string path_text(path);
  // With O_CLOEXEC a program started through exec does not inherit the descriptor. The wrapper
  // closes it on every return below.
  FileDescriptor fd(::open(path_text.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, since building the message makes further library calls that may change errno.
    const int error = errno;
    return fail("Cannot open graph file '{}': {} (os error {})", path, strerror_text(error), error);
  }

  std::string text;
  struct stat info {};
  // The starting size when fstat gives nothing useful: a pipe, or a file that reports size 0
  // although it has content.
  std::size_t capacity = 1 << 16;
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size) + 1;  // + 1: the read that sees the end
  }
  std::size_t size = 0;
  while (true) {
    // Grows only when the buffer is full, first to the capacity and then to double. A file of 1000
    // bytes gets 1001: one read fills 1000, the next has one byte of room, returns 0 and ends the
    // loop without growing. The reported size is a hint only, so a file that gets longer meanwhile
    // is still read to its end.
    if (size == text.size()) text.resize(std::max(capacity, text.size() * 2));
    const ssize_t n = ::read(fd.get(), text.data() + size, text.size() - size);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // An interrupted read has transferred nothing and is simply repeated. Any other error ends
      // the load; reading a directory, which can be opened read-only, arrives here.
      const int error = errno;
      return std::unexpected(LoadError::io(strerror_text(error), error));
    }
  }
  // Cuts the unused tail, whose zero bytes would otherwise be passed on as part of the text.
  text.resize(size);
  // Checked here because the text functions above decode without testing again and count on valid
  // input.
  if (!utf8::is_valid(text)) {
    return std::unexpected(LoadError::io("stream did not contain valid UTF-8"));
  }
  return from_json_str(text, workers, registry);
}

}  // namespace korva::graph_gen
