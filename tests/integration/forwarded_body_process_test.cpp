// What the provider receives on every road of the gateway binary, byte for
// byte: the client's body with its model replaced where the provider speaks
// the client's protocol (thinking removed for a provider that rejects it),
// the converted body where it speaks the other one; in one piece and
// streamed. The expected bytes are fixed here, so that any change in how a
// body is read, copied or written shows as a difference.
#include "proxy_process.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

using namespace lumaro::proxytest;

// Adds nothing to ProxyProcess; the test uses the start(), post(), gw_ and up_ it inherits, and
// gtest builds a new fixture for each test.
class ForwardedBodyProcess : public ProxyProcess {};

// Client bodies as agents write them: system text, tools, a tool round trip,
// escapes, non-ASCII text and numbers of every kind. "STREAM" is replaced by
// the stream flag.
const std::string MESSAGES_BODY =
    R"J({"model":"claude-x","max_tokens":1024,"temperature":0.7,"top_p":1.0,)J"
    R"J("stream":STREAM,"metadata":{"user_id":"u-1"},"stop_sequences":["\n\nEnd"],)J"
    R"J("system":[{"type":"text","text":"You are careful. 岚舟 caché",)J"
    R"J("cache_control":{"type":"ephemeral"}}],)J"
    R"J("tools":[{"name":"read_file","description":"Read a file",)J"
    R"J("input_schema":{"type":"object","properties":{"path":{"type":"string"},)J"
    R"J("limit":{"type":"integer","default":2000,"minimum":-1.5e3}},"required":["path"]}}],)J"
    R"J("thinking":{"type":"enabled","budget_tokens":2048},)J"
    R"J("messages":[{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 \/ é"},)J"
    R"J({"role":"assistant","content":[{"type":"thinking","thinking":"Need the file.",)J"
    R"J("signature":"sig"},{"type":"text","text":"Reading."},)J"
    R"J({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","limit":10}}]},)J"
    R"J({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)J"
    R"J("content":"line 1\nline 2 \"q\" \\ tab\t"},{"type":"text","text":"Summarise."}]}]})J";

// A Chat Completions client's body: the system prompt as a message, an assistant turn with null
// content and a tool call whose arguments are a JSON string, a tool message answering it, and a
// last user turn whose content is an array. The integer temperature 0 is expected to stay 0, not
// 0.0, both on the direct road and on the road to /v1/messages.
const std::string CHAT_BODY = R"J({"model":"gpt-x","max_tokens":512,"temperature":0,"stream":STREAM,"n":1,)J"
                              R"J("tools":[{"type":"function","function":{"name":"read_file","description":"Read",)J"
                              R"J("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],)J"
                              R"J("messages":[{"role":"system","content":"Be brief. 岚舟"},)J"
                              R"J({"role":"user","content":"Read \"a.txt\"\n\u0001 é"},)J"
                              R"J({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)J"
                              R"J("function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},)J"
                              R"J({"role":"tool","tool_call_id":"call_1","content":"line 1\nline 2"},)J"
                              R"J({"role":"user","content":[{"type":"text","text":"Summarise."}]}]})J";

// A Responses client's body: instructions instead of a system message, max_output_tokens instead
// of max_tokens, and typed input items. On the road to /chat/completions the expected bytes show
// how each maps: instructions becomes the first system message, the input_text item becomes a
// plain user string, function_call becomes an assistant tool call with null content,
// function_call_output becomes a tool message, and max_output_tokens 256 becomes max_tokens 256.
const std::string RESPONSES_BODY =
    R"J({"model":"codex-x","instructions":"Be brief. 岚舟","stream":STREAM,)J"
    R"J("max_output_tokens":256,"temperature":0.25,)J"
    R"J("tools":[{"type":"function","name":"read_file","description":"Read",)J"
    R"J("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}],)J"
    R"J("input":[{"type":"message","role":"user","content":[{"type":"input_text",)J"
    R"J("text":"Read \"a.txt\"\n\u0001 é"}]},)J"
    R"J({"type":"function_call","call_id":"call_1","name":"read_file",)J"
    R"J("arguments":"{\"path\":\"a.txt\"}"},)J"
    R"J({"type":"function_call_output","call_id":"call_1","output":"line 1\nline 2"}]})J";

// Returns a copy of the body with its one "STREAM" replaced, so the constants stay usable for both
// passes; 6 is the length of "STREAM". Only the first occurrence is replaced. For a body without
// the marker, find returns npos, and std::string::replace throws std::out_of_range.
std::string with_stream(std::string body, bool stream) {
  body.replace(body.find("STREAM"), 6, stream ? "true" : "false");
  return body;
}

// Chooses the gateway endpoint a road posts to and the header its key travels in.
enum class Client { messages, chat, responses };

// One route through the gateway: the client protocol it speaks, the key that decides the provider,
// and the exact path and bytes that provider must receive for each stream flag.
struct Road {
  // SCOPED_TRACE shows this name, with the stream flag added, to tell which of the fourteen
  // requests failed.
  const char* name;
  Client client;
  // Sent as x-api-key for Messages clients and as a Bearer token for the other two. As the first
  // three roads show, the same client body reaches different providers only because of this key.
  const char* key;
  const char* path;  // where the provider is asked
  // The full expected body when the client's stream flag is false, compared byte for byte, so key
  // order matters too: the converted bodies put model first and reorder the rest, and the
  // chat-to-messages body ends with temperature, stream and max_tokens.
  const char* one_piece;
  // The expected body for stream true. Roads ending at /chat/completions also add stream_options
  // with include_usage true: it comes last on the Messages and Chat roads but right after stream
  // on the Responses road. The other roads differ from one_piece only in the stream value.
  const char* streamed;
};

// One expected body a line.
// clang-format off
const Road ROADS[] = {
    {"messages direct", Client::messages, KEY_ANTH, "/v1/messages",
     R"J({"model":"m-anth","max_tokens":1024,"temperature":0.7,"top_p":1.0,"stream":false,"metadata":{"user_id":"u-1"},"stop_sequences":["\n\nEnd"],"system":[{"type":"text","text":"You are careful. 岚舟 caché","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","default":2000,"minimum":-1500.0}},"required":["path"]}}],"thinking":{"type":"enabled","budget_tokens":2048},"messages":[{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 / é"},{"role":"assistant","content":[{"type":"thinking","thinking":"Need the file.","signature":"sig"},{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","limit":10}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"line 1\nline 2 \"q\" \\ tab\t"},{"type":"text","text":"Summarise."}]}]})J",
     R"J({"model":"m-anth","max_tokens":1024,"temperature":0.7,"top_p":1.0,"stream":true,"metadata":{"user_id":"u-1"},"stop_sequences":["\n\nEnd"],"system":[{"type":"text","text":"You are careful. 岚舟 caché","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","default":2000,"minimum":-1500.0}},"required":["path"]}}],"thinking":{"type":"enabled","budget_tokens":2048},"messages":[{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 / é"},{"role":"assistant","content":[{"type":"thinking","thinking":"Need the file.","signature":"sig"},{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","limit":10}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"line 1\nline 2 \"q\" \\ tab\t"},{"type":"text","text":"Summarise."}]}]})J"},
    {"messages, thinking removed", Client::messages, KEY_DS, "/v1/messages",
     R"J({"model":"m-ds","max_tokens":1024,"temperature":0.7,"top_p":1.0,"stream":false,"metadata":{"user_id":"u-1"},"stop_sequences":["\n\nEnd"],"system":[{"type":"text","text":"You are careful. 岚舟 caché","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","default":2000,"minimum":-1500.0}},"required":["path"]}}],"messages":[{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 / é"},{"role":"assistant","content":[{"type":"text","text":"Need the file."},{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","limit":10}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"line 1\nline 2 \"q\" \\ tab\t"},{"type":"text","text":"Summarise."}]}]})J",
     R"J({"model":"m-ds","max_tokens":1024,"temperature":0.7,"top_p":1.0,"stream":true,"metadata":{"user_id":"u-1"},"stop_sequences":["\n\nEnd"],"system":[{"type":"text","text":"You are careful. 岚舟 caché","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"read_file","description":"Read a file","input_schema":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","default":2000,"minimum":-1500.0}},"required":["path"]}}],"messages":[{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 / é"},{"role":"assistant","content":[{"type":"text","text":"Need the file."},{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","limit":10}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"line 1\nline 2 \"q\" \\ tab\t"},{"type":"text","text":"Summarise."}]}]})J"},
    {"messages to chat", Client::messages, KEY_CHAT, "/chat/completions",
     R"J({"model":"m-chat","max_tokens":1024,"temperature":0.7,"top_p":1.0,"stream":false,"stop":["\n\nEnd"],"tools":[{"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","default":2000,"minimum":-1500.0}},"required":["path"]}}}],"messages":[{"role":"system","content":"You are careful. 岚舟 caché"},{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 / é"},{"role":"assistant","content":"Reading.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\",\"limit\":10}"}}]},{"role":"tool","tool_call_id":"toolu_1","content":"line 1\nline 2 \"q\" \\ tab\t"},{"role":"user","content":"Summarise."}]})J",
     R"J({"model":"m-chat","max_tokens":1024,"temperature":0.7,"top_p":1.0,"stream":true,"stop":["\n\nEnd"],"tools":[{"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer","default":2000,"minimum":-1500.0}},"required":["path"]}}}],"messages":[{"role":"system","content":"You are careful. 岚舟 caché"},{"role":"user","content":"Read \"a.txt\"\n\tplease \u0001 / é"},{"role":"assistant","content":"Reading.","tool_calls":[{"id":"toolu_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\",\"limit\":10}"}}]},{"role":"tool","tool_call_id":"toolu_1","content":"line 1\nline 2 \"q\" \\ tab\t"},{"role":"user","content":"Summarise."}],"stream_options":{"include_usage":true}})J"},
    {"chat direct", Client::chat, KEY_OA_CHAT, "/chat/completions",
     R"J({"model":"m-chat","max_tokens":512,"temperature":0,"stream":false,"n":1,"tools":[{"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"messages":[{"role":"system","content":"Be brief. 岚舟"},{"role":"user","content":"Read \"a.txt\"\n\u0001 é"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":"line 1\nline 2"},{"role":"user","content":[{"type":"text","text":"Summarise."}]}]})J",
     R"J({"model":"m-chat","max_tokens":512,"temperature":0,"stream":true,"n":1,"tools":[{"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}],"messages":[{"role":"system","content":"Be brief. 岚舟"},{"role":"user","content":"Read \"a.txt\"\n\u0001 é"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":"line 1\nline 2"},{"role":"user","content":[{"type":"text","text":"Summarise."}]}],"stream_options":{"include_usage":true}})J"},
    {"chat to messages", Client::chat, KEY_OPENAI, "/v1/messages",
     R"J({"model":"m-anth","system":"Be brief. 岚舟","messages":[{"role":"user","content":[{"type":"text","text":"Read \"a.txt\"\n\u0001 é"}]},{"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"read_file","input":{"path":"a.txt"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"line 1\nline 2"},{"type":"text","text":"Summarise."}]}],"tools":[{"name":"read_file","description":"Read","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],"temperature":0,"stream":false,"max_tokens":512})J",
     R"J({"model":"m-anth","system":"Be brief. 岚舟","messages":[{"role":"user","content":[{"type":"text","text":"Read \"a.txt\"\n\u0001 é"}]},{"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"read_file","input":{"path":"a.txt"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"line 1\nline 2"},{"type":"text","text":"Summarise."}]}],"tools":[{"name":"read_file","description":"Read","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}],"temperature":0,"stream":true,"max_tokens":512})J"},
    {"responses direct", Client::responses, KEY_RESP, "/v1/responses",
     R"J({"model":"m-resp","instructions":"Be brief. 岚舟","stream":false,"max_output_tokens":256,"temperature":0.25,"tools":[{"type":"function","name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}],"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"Read \"a.txt\"\n\u0001 é"}]},{"type":"function_call","call_id":"call_1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"},{"type":"function_call_output","call_id":"call_1","output":"line 1\nline 2"}]})J",
     R"J({"model":"m-resp","instructions":"Be brief. 岚舟","stream":true,"max_output_tokens":256,"temperature":0.25,"tools":[{"type":"function","name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}],"input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"Read \"a.txt\"\n\u0001 é"}]},{"type":"function_call","call_id":"call_1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"},{"type":"function_call_output","call_id":"call_1","output":"line 1\nline 2"}]})J"},
    {"responses to chat", Client::responses, KEY_RESP_CHAT, "/chat/completions",
     R"J({"model":"m-chat","messages":[{"role":"system","content":"Be brief. 岚舟"},{"role":"user","content":"Read \"a.txt\"\n\u0001 é"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":"line 1\nline 2"}],"stream":false,"temperature":0.25,"max_tokens":256,"tools":[{"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}]})J",
     R"J({"model":"m-chat","messages":[{"role":"system","content":"Be brief. 岚舟"},{"role":"user","content":"Read \"a.txt\"\n\u0001 é"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}}]},{"role":"tool","tool_call_id":"call_1","content":"line 1\nline 2"}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.25,"max_tokens":256,"tools":[{"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}]})J"},
};
// clang-format on

TEST_F(ForwardedBodyProcess, EveryRoadSendsTheExpectedBytes) {
  // One gateway serves every road, so all fourteen posts run against the same process and each
  // check reads the request caused by the post just before it.
  start();
  for (const auto& road : ROADS) {
    // The one-piece pass comes first for each road, so both expected bodies of a road are checked
    // back to back.
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(road.name) + (stream ? ", streamed" : ", one piece"));
      // Copied into a std::string so that "Bearer " + key builds a string, since two char pointers
      // cannot be joined with +.
      const std::string key = std::string(road.key);
      Answer answer;
      // Every Client value has a case. The model in the client body (claude-x, gpt-x, codex-x)
      // never matches the one expected, because the gateway replaces it with the model of the
      // entry the key selects, such as m-anth or m-chat.
      switch (road.client) {
        case Client::messages:
          answer = post(gw_->base_url() + "/v1/messages", with_stream(MESSAGES_BODY, stream), {{"x-api-key", key}});
          break;
        case Client::chat:
          answer = post(gw_->base_url() + "/v1/chat/completions", with_stream(CHAT_BODY, stream),
                        {{"Authorization", "Bearer " + key}});
          break;
        case Client::responses:
          answer = post(gw_->base_url() + "/v1/responses", with_stream(RESPONSES_BODY, stream),
                        {{"Authorization", "Bearer " + key}});
          break;
      }
      // ASSERT ends the test on a refused request and prints the gateway's answer, so the checks
      // below never compare the previous road's forwarded request.
      ASSERT_EQ(answer.status, 200) << answer.body;
      // Read after the answer has arrived. If the gateway had answered without forwarding, this
      // would still be the previous road's request, and the path or body check would fail.
      auto sent = up_.last_request();
      // The provider's path is not the client's: a Chat client's /v1/chat/completions arrives as
      // /chat/completions, and a Chat body keyed to the chat-to-messages entry arrives at
      // /v1/messages.
      EXPECT_EQ(sent.path, road.path);
      EXPECT_EQ(sent.body, stream ? road.streamed : road.one_piece);
    }
  }
}

}  // namespace
}  // namespace lumaro
