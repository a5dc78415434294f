// Requests converted for a provider of the other protocol: what an agent
// sends (tool calls and results, images, documents, tool choice, stop
// sequences, structured output) arrives in the provider's form, and what
// that form cannot hold is refused with a message naming it.
#include "protocol/converter.h"
#include "protocol/protocol_testing.h"
#include "protocol/responses_converter.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lumaro::protocol {
namespace {

namespace bj = boost::json;

using testing::obj;

// One conversion that must succeed. `name` labels failures, `in` is the request, and `want` is the
// body the converter must return.
struct Conversion {
  const char* name;
  const char* in;
  // `want` is parsed and dumped again, so its spacing and line breaks do not matter, only its
  // members and their order.
  const char* want;
};

// A refused request: the refusal's message names `named`.
struct Refused {
  // `in` is also the trace label, as refusal cases have no name of their own.
  const char* in;
  // A substring of the refusal's message, not the whole: the case passes when the message holds it
  // anywhere.
  const char* named;
};

using Convert = std::function<Refusable<bj::object>(const bj::object&)>;

// Runs each case through `convert`. A refusal fails the case at once with its message, so the
// comparison below never reads a missing object.
void expect_conversions(const Convert& convert, std::initializer_list<Conversion> cases) {
  for (const auto& c : cases) {
    // All cases share one test, so each failure inside this iteration is labelled with the case's
    // name.
    SCOPED_TRACE(c.name);
    // obj() parses the input. JSON that does not parse is reported as a failure, and the case then
    // runs with an empty object.
    auto got = convert(obj(c.in));
    // gtest builds the streamed message only when the assertion fails, so got.error() is read only
    // when got holds no object.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Both sides are dumped by the same function, so equal text means equal members in equal
    // order. A converter that writes the right members in another order fails here.
    EXPECT_EQ(base::json::dump(*got), base::json::dump(obj(c.want)));
  }
}

// A refused case passes only when its message names what was refused, so a refusal for some other
// reason still fails.
void expect_refusals(const Convert& convert, std::initializer_list<Refused> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = convert(obj(c.in));
    // The dumped object appears only in the failure message, which is built only when got holds a
    // value, that is, when the request was wrongly accepted.
    ASSERT_FALSE(got.has_value()) << base::json::dump(*got);
    // A case-sensitive substring search; the full message is printed when the name is missing.
    EXPECT_NE(got.error().message.find(c.named), std::string::npos) << got.error().message;
  }
}

// The adapters give each converter the one Convert signature, so every table runs through the same
// two helpers.
Refusable<bj::object> messages_to_chat(const bj::object& r) { return chat_request_from_messages(r); }
Refusable<bj::object> chat_to_messages(const bj::object& r) { return messages_request_from_chat(r); }
// The Responses path has two steps: responses_messages builds the Chat messages, then
// responses_chat_body builds the body around them with the model "m". That is why each expected
// body in the Responses tables names model "m".
Refusable<bj::object> responses_to_chat(const bj::object& r) {
  return responses_chat_body(r, "m", responses_messages(r));
}

// The first case gives the results as t2 then t1. tool_result takes each id's place among the
// calls (t1 at 0, t2 at 1), and the stable sort puts t1 first. is_error and cache_control are
// dropped, as tool messages and calls are built from named members only. A turn of results alone
// adds no user message. An image in a result waits in the attached parts and leads the user
// message after the tool messages, before the turn's own text. A mixed list stays an array; text
// alone becomes one string.
TEST(MessagesToChatRequest, CarriesWhatTheAgentSent) {
  // In the reasoning cases, an empty signature sends the thinking as reasoning_content, while the
  // block signed "EqQB" and redacted_thinking are dropped. A turn with no text still gets
  // "content":"". Assistant turns in a row join: reasoning is concatenated with no separator, and
  // reasoning_details and tool_calls are appended in order. A tool's cache_control is dropped
  // because the function is rebuilt from name, description and input_schema. parallel_tool_calls
  // appears only beside tools, and an empty stop list sends no stop. output_config keeps its
  // schema under the name "output" with strict true, and effort is dropped.
  expect_conversions(
      messages_to_chat,
      {
          {"tool history: calls in order, results right after in the order of the calls, then the turn's text",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"weather in Paris and Rome?"},
               {"role":"assistant","content":[{"type":"text","text":"Checking."},
                 {"type":"tool_use","id":"t1","name":"get","input":{"city":"Paris"}},
                 {"type":"tool_use","id":"t2","name":"get","input":{"city":"罗马"},"cache_control":{"type":"ephemeral"}}]},
               {"role":"user","content":[
                 {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"timeout"}]},
                 {"type":"tool_result","tool_use_id":"t1","content":"sunny"},
                 {"type":"text","text":"and tomorrow?"}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"weather in Paris and Rome?"},
               {"role":"assistant","content":"Checking.","tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"get","arguments":"{\"city\":\"Paris\"}"}},
                 {"id":"t2","type":"function","function":{"name":"get","arguments":"{\"city\":\"罗马\"}"}}]},
               {"role":"tool","tool_call_id":"t1","content":"sunny"},
               {"role":"tool","tool_call_id":"t2","content":"timeout"},
               {"role":"user","content":"and tomorrow?"}]})"},
          {"a Chat provider's reasoning (unsigned) goes back as reasoning_content; a Messages provider's stays behind",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"list it"},
               {"role":"assistant","content":[{"type":"thinking","thinking":"Use ls.","signature":""},
                 {"type":"tool_use","id":"t1","name":"ls","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]},
               {"role":"assistant","content":[{"type":"thinking","thinking":"signed","signature":"EqQB"},
                 {"type":"redacted_thinking","data":"xyz"},{"type":"text","text":"a.txt"}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"list it"},
               {"role":"assistant","content":"","reasoning_content":"Use ls.","tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"ls","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"t1","content":"a.txt"},
               {"role":"assistant","content":"a.txt"}]})"},
          {"reasoning the gateway signed goes back as reasoning_content, turn by turn",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"list it"},
               {"role":"assistant","content":[{"type":"thinking","thinking":"Use ls.","signature":"lumaro.chat-reasoning.1"},
                 {"type":"tool_use","id":"t1","name":"ls","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]},
               {"role":"assistant","content":[{"type":"thinking","thinking":"Read it.","signature":"lumaro.chat-reasoning.1"},
                 {"type":"tool_use","id":"t2","name":"cat","input":{"path":"a.txt"}}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"list it"},
               {"role":"assistant","content":"","reasoning_content":"Use ls.","tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"ls","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"t1","content":"a.txt"},
               {"role":"assistant","content":"","reasoning_content":"Read it.","tool_calls":[
                 {"id":"t2","type":"function","function":{"name":"cat","arguments":"{\"path\":\"a.txt\"}"}}]}]})"},
          {"reasoning a Chat provider signed goes back with the entry it signed; turns in a row join theirs",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"list it"},
               {"role":"assistant","content":[{"type":"thinking","thinking":"Use ls.",
                 "signature":"lumaro.chat-reasoning.1:eyJ0eXBlIjoicmVhc29uaW5nLnRleHQiLCJzaWduYXR1cmUiOiJzaWdBIn0="},
                 {"type":"tool_use","id":"t1","name":"ls","input":{}}]},
               {"role":"assistant","content":[{"type":"thinking","thinking":" And cat.",
                 "signature":"lumaro.chat-reasoning.1:eyJ0eXBlIjoicmVhc29uaW5nLnRleHQiLCJzaWduYXR1cmUiOiJzaWdCIn0="},
                 {"type":"tool_use","id":"t2","name":"cat","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"},
                 {"type":"tool_result","tool_use_id":"t2","content":"b"}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"list it"},
               {"role":"assistant","content":"","reasoning_content":"Use ls. And cat.",
                 "reasoning_details":[{"type":"reasoning.text","signature":"sigA","text":"Use ls."},
                   {"type":"reasoning.text","signature":"sigB","text":" And cat."}],
                 "tool_calls":[{"id":"t1","type":"function","function":{"name":"ls","arguments":"{}"}},
                   {"id":"t2","type":"function","function":{"name":"cat","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"t1","content":"a"},
               {"role":"tool","tool_call_id":"t2","content":"b"}]})"},
          {"assistant turns in a row are one Chat turn, its results right after it",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"go"},
               {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}}]},
               {"role":"assistant","content":[{"type":"text","text":"Reading."},
                 {"type":"tool_use","id":"t2","name":"grep","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"b"},
                 {"type":"tool_result","tool_use_id":"t1","content":"a"}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"user","content":"go"},
               {"role":"assistant","content":"Reading.","tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"read","arguments":"{}"}},
                 {"id":"t2","type":"function","function":{"name":"grep","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"t1","content":"a"},
               {"role":"tool","tool_call_id":"t2","content":"b"}]})"},
          {"a call without input; a turn of results only adds no user message",
           R"({"max_tokens":9,"messages":[
               {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"now"}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"assistant","content":"","tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"now","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"t1","content":""}]})"},
          {"an image in a result follows the tool messages as a user image part",
           R"({"max_tokens":9,"messages":[
               {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"shot","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
                 {"type":"text","text":"screen:"},
                 {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]},
                 {"type":"text","text":"what is on it?"}]}]})",
           R"({"max_tokens":9,"messages":[
               {"role":"assistant","content":"","tool_calls":[
                 {"id":"t1","type":"function","function":{"name":"shot","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"t1","content":"screen:"},
               {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},
                 {"type":"text","text":"what is on it?"}]}]})"},
          {"images by data and by URL; a PDF as a file; a text document as its text",
           R"({"max_tokens":9,"messages":[{"role":"user","content":[
               {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}},
               {"type":"image","source":{"type":"url","url":"https://x.test/a.png"}},
               {"type":"document","title":"spec.pdf","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}},
               {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBF"}},
               {"type":"document","source":{"type":"text","media_type":"text/plain","data":"plain words"}},
               {"type":"text","text":"compare"}]}]})",
           R"({"max_tokens":9,"messages":[{"role":"user","content":[
               {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}},
               {"type":"image_url","image_url":{"url":"https://x.test/a.png"}},
               {"type":"file","file":{"filename":"spec.pdf","file_data":"data:application/pdf;base64,JVBE"}},
               {"type":"file","file":{"filename":"document.pdf","file_data":"data:application/pdf;base64,JVBF"}},
               {"type":"text","text":"plain words"},
               {"type":"text","text":"compare"}]}]})"},
          {"tools become function tools without cache_control; a forced tool, one call at a time",
           R"({"max_tokens":9,"messages":[],"tools":[
               {"name":"read","description":"reads a file","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}},
               {"type":"custom","name":"ls","input_schema":{"type":"object","properties":{}}}],
               "tool_choice":{"type":"tool","name":"read","disable_parallel_tool_use":true}})",
           R"({"max_tokens":9,"messages":[],"tools":[
               {"type":"function","function":{"name":"read","description":"reads a file","parameters":{"type":"object"}}},
               {"type":"function","function":{"name":"ls","parameters":{"type":"object","properties":{}}}}],
               "tool_choice":{"type":"function","function":{"name":"read"}},"parallel_tool_calls":false})"},
          {"one call at a time says nothing without tools",
           R"({"max_tokens":9,"messages":[],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
           R"({"max_tokens":9,"messages":[],"tool_choice":"auto"})"},
          {"tool_choice any", R"({"max_tokens":9,"messages":[],"tool_choice":{"type":"any"}})",
           R"({"max_tokens":9,"messages":[],"tool_choice":"required"})"},
          {"tool_choice auto, parallel calls allowed",
           R"({"max_tokens":9,"messages":[],"tool_choice":{"type":"auto","disable_parallel_tool_use":false}})",
           R"({"max_tokens":9,"messages":[],"tool_choice":"auto"})"},
          {"tool_choice none", R"({"max_tokens":9,"messages":[],"tool_choice":{"type":"none"}})",
           R"({"max_tokens":9,"messages":[],"tool_choice":"none"})"},
          {"stop sequences become stop, four at most",
           R"({"max_tokens":9,"messages":[],"stop_sequences":["a","b","c","d"]})",
           R"({"max_tokens":9,"messages":[],"stop":["a","b","c","d"]})"},
          {"no stop sequences, no stop", R"({"max_tokens":9,"messages":[],"stop_sequences":[]})",
           R"({"max_tokens":9,"messages":[]})"},
          {"an output format becomes response_format; the effort stays behind",
           R"({"max_tokens":9,"messages":[],"output_config":{"effort":"high",
               "format":{"type":"json_schema","schema":{"type":"object","additionalProperties":false}}}})",
           R"({"max_tokens":9,"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"output",
               "schema":{"type":"object","additionalProperties":false},"strict":true}}})"},
      });
}

// Each request here is refused before max_tokens would be defaulted, so none needs it. The image
// and document cases fail in image_url_part and document_part, whose messages name the source
// kind. search_result and server_tool_use reach the last branch of user_part and
// assistant_message. A tool_result's image is refused through the same user_part call, and the
// whole conversion stops. The web search tool has a type that is neither empty nor "custom". Five
// stop sequences exceed MAX_CHAT_STOP, giving "at most 4 stop sequences, not 5".
TEST(MessagesToChatRequest, RefusesWhatChatCannotHold) {
  // In the output_config case, effort "low" is passed over. format is then refused because its
  // type is not json_schema and its value is not null, and the message gives output_config.format
  // followed by the dumped value. An unknown tool_choice type reaches the end of chat_tool_choice,
  // which quotes the type.
  expect_refusals(
      messages_to_chat,
      {
          {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
           "image with source 'file'"},
          {R"({"messages":[{"role":"user","content":[
               {"type":"document","source":{"type":"url","url":"https://x.test/a.pdf"}}]}]})",
           "document with source 'url'"},
          {R"({"messages":[{"role":"user","content":[{"type":"search_result","source":"s","title":"t","content":[]}]}]})",
           "'search_result'"},
          {R"({"messages":[{"role":"assistant","content":[{"type":"server_tool_use","id":"s","name":"web_search"}]}]})",
           "'server_tool_use'"},
          {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[
                 {"type":"image","source":{"type":"file","file_id":"f"}}]}]}]})",
           "image with source 'file'"},
          {R"({"messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}]})", "'web_search_20250305'"},
          {R"({"messages":[],"tool_choice":{"type":"something"}})", "tool_choice 'something'"},
          {R"({"messages":[],"stop_sequences":["a","b","c","d","e"]})", "at most 4 stop sequences"},
          {R"({"messages":[],"output_config":{"effort":"low","format":{"type":"grammar"}}})", "output_config.format"},
      });
}

// These expectations show the Messages form the converter writes. Every body starts with
// "model":"" and has max_tokens last. A string user content becomes a list holding one text block.
// Tool results lead the next user turn, and assistant messages in a row become one turn whose
// blocks keep their order. An empty text part sends no block, and a PDF file part becomes a
// document titled by its filename.
TEST(ChatToMessagesRequest, CarriesWhatTheAgentSent) {
  // "auto" with parallel calls allowed sends no tool_choice. "none" gets no parallel flag, and
  // parallel calls off without a choice becomes an auto choice that disables parallel use, only
  // beside tools. Temperature 1.7 arrives as 1, and "user" becomes metadata.user_id unless
  // metadata names a user already. Other metadata members are dropped. History arguments that are
  // no JSON object are wrapped as {"arguments": text}, and blank ones become an empty input.
  expect_conversions(
      chat_to_messages,
      {
          {"assistant messages in a row are one turn, the tool results first in the next user turn",
           R"({"messages":[{"role":"user","content":"go"},
               {"role":"assistant","content":null,"tool_calls":[
                 {"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]},
               {"role":"assistant","content":"Reading."},
               {"role":"tool","tool_call_id":"c1","content":"a"},
               {"role":"user","content":"next"}],"max_tokens":5})",
           R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"go"}]},
               {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{}},
                 {"type":"text","text":"Reading."}]},
               {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"a"},
                 {"type":"text","text":"next"}]}],"max_tokens":5})"},
          {"tool_choice required, one call at a time",
           R"({"messages":[],"max_tokens":5,"tool_choice":"required","parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
           R"({"model":"","messages":[],"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],
               "tool_choice":{"type":"any","disable_parallel_tool_use":true},"max_tokens":5})"},
          {"a named tool",
           R"({"messages":[],"max_tokens":5,"tool_choice":{"type":"function","function":{"name":"f"}}})",
           R"({"model":"","messages":[],"tool_choice":{"type":"tool","name":"f"},"max_tokens":5})"},
          {"none stays none, parallel or not",
           R"({"messages":[],"max_tokens":5,"tool_choice":"none","parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
           R"({"model":"","messages":[],"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],"tool_choice":{"type":"none"},"max_tokens":5})"},
          {"parallel calls off without a choice",
           R"({"messages":[],"max_tokens":5,"parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
           R"({"model":"","messages":[],"tools":[{"name":"f","description":"","input_schema":{"type":"object","properties":{}}}],
               "tool_choice":{"type":"auto","disable_parallel_tool_use":true},"max_tokens":5})"},
          {"parallel calls off without tools say nothing",
           R"({"messages":[],"max_tokens":5,"parallel_tool_calls":false})",
           R"({"model":"","messages":[],"max_tokens":5})"},
          {"auto with parallel calls is the default",
           R"({"messages":[],"max_tokens":5,"tool_choice":"auto","parallel_tool_calls":true})",
           R"({"model":"","messages":[],"max_tokens":5})"},
          {"a PDF file part becomes a document; empty text parts send no block",
           R"({"messages":[{"role":"user","content":[{"type":"text","text":""},
               {"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBE"}},
               {"type":"text","text":"summarise"}]}],"max_tokens":5})",
           R"({"model":"","messages":[{"role":"user","content":[
               {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"},"title":"a.pdf"},
               {"type":"text","text":"summarise"}]}],"max_tokens":5})"},
          {"temperature above 1 is sent as 1; the user becomes metadata.user_id",
           R"({"messages":[],"temperature":1.7,"user":"alice","max_tokens":5,"response_format":{"type":"text"}})",
           R"({"model":"","messages":[],"temperature":1,"metadata":{"user_id":"alice"},"max_tokens":5})"},
          {"JSON mode is left out: the prompt asks for JSON already, as Chat requires",
           R"({"messages":[{"role":"user","content":"Answer in JSON."}],"max_tokens":5,
               "response_format":{"type":"json_object"}})",
           R"({"model":"","messages":[{"role":"user","content":[{"type":"text","text":"Answer in JSON."}]}],
               "max_tokens":5})"},
          {"a JSON schema response format becomes output_config",
           R"({"messages":[],"max_tokens":5,"response_format":{"type":"json_schema",
               "json_schema":{"name":"answer","strict":true,"schema":{"type":"object","properties":{}}}}})",
           R"({"model":"","messages":[],"output_config":{"format":{"type":"json_schema",
               "schema":{"type":"object","properties":{}}}},"max_tokens":5})"},
          {"tools without parameters, or with a schema that names no type, take an object",
           R"({"messages":[],"max_tokens":5,"tools":[
               {"type":"function","function":{"name":"list_dir","description":"lists"}},
               {"type":"function","function":{"name":"read","parameters":{"properties":{"path":{"type":"string"}},
                 "required":["path"]}}}]})",
           R"({"model":"","messages":[],"tools":[
               {"name":"list_dir","description":"lists","input_schema":{"type":"object","properties":{}}},
               {"name":"read","description":"","input_schema":{"type":"object","properties":{"path":{"type":"string"}},
                 "required":["path"]}}],"max_tokens":5})"},
          {"metadata reaches Messages as its user_id only",
           R"({"messages":[],"max_tokens":5,"metadata":{"session":"s-1","user_id":"carol","tier":"pro"}})",
           R"({"model":"","messages":[],"metadata":{"user_id":"carol"},"max_tokens":5})"},
          {"metadata without a user is not sent", R"({"messages":[],"max_tokens":5,"metadata":{"session":"s-1"}})",
           R"({"model":"","messages":[],"max_tokens":5})"},
          {"history arguments that are no JSON object are carried as their text",
           R"({"max_tokens":5,"messages":[{"role":"assistant","content":null,"tool_calls":[
               {"id":"a","type":"function","function":{"name":"f","arguments":"{\"path\":\"a.t"}},
               {"id":"b","type":"function","function":{"name":"g","arguments":"[1]"}},
               {"id":"c","type":"function","function":{"name":"h","arguments":" "}}]}]})",
           R"({"model":"","messages":[{"role":"assistant","content":[
               {"type":"tool_use","id":"a","name":"f","input":{"arguments":"{\"path\":\"a.t"}},
               {"type":"tool_use","id":"b","name":"g","input":{"arguments":"[1]"}},
               {"type":"tool_use","id":"c","name":"h","input":{}}]}],"max_tokens":5})"},
          {"metadata that names a user keeps it",
           R"({"messages":[],"temperature":0.3,"user":"alice","metadata":{"user_id":"bob"},"max_tokens":5})",
           R"({"model":"","messages":[],"temperature":0.3,"metadata":{"user_id":"bob"},"max_tokens":5})"},
      });
}

// Each member Messages has no room for is refused by name: n above 1, logprobs, top_logprobs, a
// grammar response format, audio input, a file given without data, a file whose data is not a PDF,
// and an allowed_tools choice.
TEST(ChatToMessagesRequest, RefusesWhatMessagesCannotHold) {
  // The check after the table shows that the limits are on values, not on presence: n of 1,
  // logprobs false and top_logprobs 0 are accepted.
  expect_refusals(
      chat_to_messages,
      {
          {R"({"messages":[],"n":2})", "n > 1"},
          {R"({"messages":[],"logprobs":true})", "logprobs"},
          {R"({"messages":[],"top_logprobs":3})", "top_logprobs"},
          {R"({"messages":[],"response_format":{"type":"grammar"}})", "response_format 'grammar'"},
          {R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"x","format":"wav"}}]}]})",
           "'input_audio'"},
          {R"({"messages":[{"role":"user","content":[{"type":"file","file":{"file_id":"file-1"}}]}]})",
           "without file_data"},
          {R"({"messages":[{"role":"user","content":[{"type":"file","file":{"file_data":"data:text/csv;base64,YQ=="}}]}]})",
           "'text/csv'"},
          {R"({"messages":[],"tool_choice":{"type":"allowed_tools"}})", "tool_choice"},
      });
  // Once is not more than one.
  EXPECT_TRUE(
      messages_request_from_chat(obj(R"({"messages":[],"n":1,"logprobs":false,"top_logprobs":0})")).has_value());
}

// A PDF sent by a Messages client reaches a Chat provider and comes back
// from a Chat client unchanged.
TEST(RequestConversion, DocumentsSurviveBothWays) {
  // On the way out, document_part turns the PDF into a file part named by its title, with its data
  // as a data URL. The text part leaves the content an array, because not all parts are text.
  const bj::object message = obj(R"({"max_tokens":5,"messages":[{"role":"user","content":[
      {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0x"},"title":"a.pdf"},
      {"type":"text","text":"read it"}]}]})");
  auto chat = chat_request_from_messages(message);
  ASSERT_TRUE(chat.has_value());
  // messages_request_from_chat must turn the file part back into the same document block, title
  // and all.
  auto back = messages_request_from_chat(*chat);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Only the messages are compared, since the two bodies differ in their other members, such as
  // the model the Messages side adds.
  EXPECT_EQ(back->at("messages"), message.at("messages"));
}

// Each expected body starts with model "m", messages and "stream":false. An image's detail moves
// inside image_url, and an input_file keeps its filename and file_data, or only its file_id.
// Function calls in a row become one assistant message with content null, and their outputs become
// tool messages. An image in an output follows the run of tool messages as a user message of its
// own, before the next user turn.
TEST(ResponsesToChatRequest, CarriesWhatTheAgentSent) {
  // A namespace's tools become plain function tools. Each gets a description, empty when absent,
  // and parameters, {} when absent, and text.format becomes response_format. Tools that are not
  // functions, such as web_search, are dropped, and with them tool_choice and parallel_tool_calls.
  // A plain text format and a null previous_response_id send nothing.
  expect_conversions(
      responses_to_chat,
      {
          {"images and files of a message become Chat parts beside its text",
           R"({"input":[{"role":"user","content":[{"type":"input_text","text":"compare"},
               {"type":"input_image","image_url":"data:image/png;base64,iVBO","detail":"high"},
               {"type":"input_image","image_url":"https://x.test/b.png"},
               {"type":"input_file","filename":"a.pdf","file_data":"data:application/pdf;base64,JVBE"},
               {"type":"input_file","file_id":"file-1"}]}]})",
           R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"compare"},
               {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO","detail":"high"}},
               {"type":"image_url","image_url":{"url":"https://x.test/b.png"}},
               {"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBE"}},
               {"type":"file","file":{"file_id":"file-1"}}]}],"stream":false})"},
          {"an image a tool gave follows the run of tool messages",
           R"({"input":[
               {"type":"function_call","call_id":"c1","name":"shot","arguments":"{}"},
               {"type":"function_call","call_id":"c2","name":"ls","arguments":"{}"},
               {"type":"function_call_output","call_id":"c1","output":[{"type":"input_text","text":"screen"},
                 {"type":"input_image","image_url":"https://x.test/s.png"}]},
               {"type":"function_call_output","call_id":"c2","output":"a b"},
               {"role":"user","content":"and?"}]})",
           R"({"model":"m","messages":[
               {"role":"assistant","content":null,"tool_calls":[
                 {"id":"c1","type":"function","function":{"name":"shot","arguments":"{}"}},
                 {"id":"c2","type":"function","function":{"name":"ls","arguments":"{}"}}]},
               {"role":"tool","tool_call_id":"c1","content":"screen"},
               {"role":"tool","tool_call_id":"c2","content":"a b"},
               {"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x.test/s.png"}}]},
               {"role":"user","content":"and?"}],"stream":false})"},
          {"tool choice, parallel calls, a namespace's tools flattened, structured output",
           R"({"input":"hi","top_p":0.5,"tool_choice":{"type":"function","name":"read"},"parallel_tool_calls":false,
               "tools":[{"type":"namespace","name":"fs","tools":[
                 {"type":"function","name":"read","parameters":{"type":"object"}},
                 {"type":"function","name":"write","description":"writes"}]}],
               "text":{"format":{"type":"json_schema","name":"answer","schema":{"type":"object"},"strict":true}}})",
           R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"top_p":0.5,
               "tools":[{"type":"function","function":{"name":"read","description":"","parameters":{"type":"object"}}},
                        {"type":"function","function":{"name":"write","description":"writes","parameters":{}}}],
               "tool_choice":{"type":"function","function":{"name":"read"}},"parallel_tool_calls":false,
               "response_format":{"type":"json_schema","json_schema":{"name":"answer","schema":{"type":"object"},"strict":true}}})"},
          {"tool choice required; JSON mode",
           R"({"input":"hi","tool_choice":"required","tools":[{"type":"function","name":"f"}],
               "text":{"format":{"type":"json_object"}}})",
           R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,
               "tools":[{"type":"function","function":{"name":"f","description":"","parameters":{}}}],
               "tool_choice":"required","response_format":{"type":"json_object"}})"},
          {"no function tool: no tools, tool choice or parallel calls",
           R"({"input":"hi","tools":[{"type":"web_search"}],"tool_choice":"auto","parallel_tool_calls":true})",
           R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})"},
          {"plain text format", R"({"input":"hi","text":{"format":{"type":"text"}},"previous_response_id":null})",
           R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})"},
      });
}

// Requests that rely on state the gateway does not hold are refused: a previous_response_id, a
// conversation given as a string or an object, a stored prompt, and an item_reference, whose whole
// message is checked here. An image given by file_id, or a file given by file_url inside a tool
// output, is refused with its member named. So are a web_search_preview tool choice and a grammar
// text format.
TEST(ResponsesToChatRequest, RefusesWhatChatCannotHold) {
  expect_refusals(responses_to_chat,
                  {
                      {R"({"input":"and then?","previous_response_id":"resp_abc"})", "send the whole input"},
                      {R"({"input":"and then?","conversation":"conv_123"})", "conversation cannot be used"},
                      {R"({"input":"and then?","conversation":{"id":"conv_123"}})", "conversation cannot be used"},
                      {R"({"input":"hi","prompt":{"id":"pmpt_1","version":"2","variables":{"city":"Paris"}}})",
                       "prompt cannot be used"},
                      {R"({"input":[{"role":"user","content":[{"type":"input_image","file_id":"file-1"}]}]})",
                       "input_image given by file_id"},
                      {R"({"input":[{"type":"function_call_output","call_id":"c","output":[
               {"type":"input_file","file_url":"https://x.test/a.pdf"}]}]})",
                       "input_file given by file_url"},
                      {R"({"input":[{"type":"item_reference","id":"msg_1"}]})",
                       "item_reference cannot be used with this model: the gateway keeps no responses; send the "
                       "whole input, or ask with store: false"},
                      {R"({"input":"hi","tool_choice":{"type":"web_search_preview"}})", "tool_choice"},
                      {R"({"input":"hi","text":{"format":{"type":"grammar"}}})", "text.format 'grammar'"},
                  });
}

}  // namespace
}  // namespace lumaro::protocol
