// Our prompt-compression library: deterministic, rule-based transforms of a
// message list (Anthropic Messages or Chat Completions shape), plus the small
// components the compression subsystem loads from it (structured-data
// crusher, image-detail compressor, prompt features, the built-in text
// model). Stateless functions; any thread. Nothing here needs a tensor or
// ONNX runtime.
//
// Lossless steps (they change no information) run on every message, the
// protected tail included; lossy ones (folding repeated lines, cutting long
// tool outputs) run only with a target ratio, only outside the protected
// tail, each sized from the one text it cuts, so a message changes once, when
// it leaves the tail. Message by message (CompressOptions::per_message) only
// the lossless steps run and the threshold is each message's own: a message's
// form then depends on nothing but its bytes and the options, so it goes out
// the same on every turn that resends it, and a provider's prompt cache keeps
// matching the prefix. A whole list judged against the threshold can instead
// switch its earlier messages from raw to rewritten once a later turn makes
// it long enough. What is never changed: image blocks, tool_use /
// tool_result ids and their pairing, thinking blocks, the inside of fenced
// code beyond trailing blanks, diff hunk bodies.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::compress::headroom {

std::string_view version();

// The library's default text-model repository on the model hub.
inline constexpr std::string_view DEFAULT_TEXT_MODEL_REPO = "lumaro-ai/kompress-v2-base";

// Transform names as they appear in transforms_applied.
inline constexpr std::string_view WHITESPACE = "whitespace_normalization";
inline constexpr std::string_view JSON_COMPACT = "json_compaction";
inline constexpr std::string_view LINE_FOLDING = "repeated_line_folding";
inline constexpr std::string_view HEAD_TAIL = "head_tail_truncation";
inline constexpr std::string_view NUMBER_PADDING = "line_number_padding";
inline constexpr std::string_view COLUMN_PADDING = "column_padding";
inline constexpr std::string_view JSON_CUT = "json_structure_cut";

// The configuration record: which optional features run.
struct CompressConfig {
  bool compress_system_messages = true;
  bool compress_user_messages = false;
  std::int64_t protect_recent = 4;
  bool tool_output_crusher = true;  // folding and head/tail of tool outputs
  bool json_noise_removal = true;   // compact JSON text
  bool whitespace_normalization = true;
  // Served by determinism (same input, same output, never a reorder), so a
  // provider's prompt cache keeps matching the unchanged prefix.
  bool stable_prefix = true;
};

struct CompressOptions {
  std::string model;
  bool compress_system_messages = false;
  bool compress_user_messages = false;
  std::int64_t protect_recent = 4;
  std::int64_t min_tokens = 500;
  std::optional<double> target_ratio;  // fraction of tokens to keep
  // The estimator's count of the list, when the caller has already made it.
  std::optional<std::int64_t> tokens_before;
  // Each message alone: rewritten by the lossless steps when its own
  // estimate reaches `min_tokens`, kept as it came when they would make it
  // larger; the target ratio and the protected tail play no part.
  bool per_message = false;
};

struct Compressed {
  boost::json::array messages;
  std::int64_t tokens_before = 0;
  std::int64_t tokens_after = 0;
  std::int64_t tokens_saved = 0;
  double compression_ratio = 0.0;  // saved / before
  std::vector<std::string> transforms;
};

// Token counts come from the gateway's estimator over the whole list. A
// list below `min_tokens` comes back unchanged (0 saved); so does every
// message of it, as each counts at most the list's count.
Compressed compress(const boost::json::array& messages, const CompressOptions& options,
                    const CompressConfig* config = nullptr);

// Structured-data crusher: JSON text re-serialised without insignificant
// white space (numbers and strings byte for byte as written); other text
// with its white space normalised. Never longer than the input.
std::string crush_structured(std::string_view text);

// Image-detail compressor: whether a list holds image parts, and a copy of
// the list with every high or auto detail image_url lowered to "low".
// Anthropic image blocks carry no detail and stay as they are.
bool has_images(const boost::json::array& messages);
boost::json::array lower_image_detail(const boost::json::array& messages, std::string_view provider);

struct PromptFeatures {
  std::int64_t available_output_tokens = 0;  // 0: no opinion
  std::int64_t prompt_tokens = 0;
};
// At most the first 2000 characters of the prompt are read.
PromptFeatures extract_prompt_features(std::string_view prompt, std::string_view model);

// The built-in text compressor stands in for a downloaded model: it loads
// on any device, from no files.
bool load_text_model(std::string_view repo_id, std::string_view device);

// Text steps, exposed for their tests and the corpus benchmark.
//
// Lossless: each keeps every character a reader or a tool needs.
// Trailing blanks of each line go (a CR before a line end too); diff hunk
// bodies, whose lines are counted by their @@ header and whose context lines
// start with one space, are kept byte for byte. Blank lines are all kept, so
// line numbers still hold.
std::string normalize_whitespace(std::string_view text);
// JSON text without insignificant white space, numbers and escapes as
// written; nullopt when the text is not JSON or already compact.
std::optional<std::string> compact_json(std::string_view text);
// The right-alignment padding before `cat -n` style line numbers ("   12\t",
// "   12→"), in runs of at least three consecutively numbered lines.
std::string unpad_line_numbers(std::string_view text);
// Column padding of `ls -l` lines and of tables led by an upper-case header
// (`ps`): the runs of blanks between columns become one; the last column
// (a file name, a command) is kept as written. A row whose cells do not sit
// under the header's columns (an empty cell) is kept as it is.
std::string unpad_columns(std::string_view text);

// Lossy, each marked with what it left out.
// Folds runs of lines that are identical, or that differ only in
// timestamp-like fields (dates, times of day); lines that differ in anything
// else, `file:line` or a version among them, are all kept, and so are lines
// that state a failure, whatever their timestamps.
std::string fold_repeated_lines(std::string_view text);
// Whether a line states a failure: a severity or outcome word anywhere in
// it, as a word in any case (fatal, panic, critical, crit, emerg, alert,
// denied, refused, abort, killed, segfault, timeout / timed out, exception),
// an errno name (ENOENT, EACCES, ...), a failed call's "= -1", a pytest
// "E " detail line, an exit or status code other than zero ("ld returned 1
// exit status" too), or a tool's own failure wording: linkers' undefined
// references and symbols, "multiple definition of", "No such file or
// directory", "command not found", "non-zero code", OOMKilled and the
// container back-offs, npm's "ERR!", make's "***", TAP's "not ok" and the
// test runners' crosses.
bool states_failure(std::string_view line);
// Whether a line looks like a diagnostic: error, warning, fail, Traceback
// (any case), a `file:line:` position, or a line that states a failure.
bool is_diagnostic_line(std::string_view line);
// Keeps about `keep_chars` bytes: two thirds head, one third tail, cut at
// line ends, with a marker naming what was left out; diagnostic lines in
// the part cut (up to 2000 bytes long), with the line before and two after,
// are kept.
std::string keep_head_and_tail(std::string_view text, std::size_t keep_chars);
// Cuts JSON text along its structure to about `keep_chars` bytes: long
// arrays keep their first and last items around a marker string, objects
// their first members and a marker member, long strings their start and a
// marker; what is kept is written as it was. Items, members and the lines
// of a long string that are diagnostics (up to 2000 bytes) stay where they
// were, with markers around them. The result parses.
// nullopt when the text is not JSON.
std::optional<std::string> cut_json(std::string_view text, std::size_t keep_chars);

}  // namespace lumaro::compress::headroom
