// Reading the LLM vendor's answer stream: event blocks cut across pieces, the data line, and what
// each event does to the iteration's text, tool calls and stop reason.
#include "chat/conversation.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

using namespace quorindale::chat;

TEST(AnswerStream, BlocksAcrossPiecesAndDataLines) {
  AnswerStreamReader r;
  EXPECT_TRUE(r.feed("event: a\ndata: {\"n\":").empty());  // not closed yet
  EXPECT_EQ(r.feed("1}\n\nevent: b\ndata: 2\n\ndata: 3\r\n\n"), (std::vector<std::string>{"{\"n\":1}", "2", "3"}));
  // No space after the colon: not data; the last of two data lines counts; a block without data is skipped.
  EXPECT_EQ(r.feed("data:x\n\ndata: first\ndata: second\n\nevent: ping\n\n"), (std::vector<std::string>{"second"}));
  // A character split between two pieces is joined, not turned into two replacement characters.
  EXPECT_TRUE(r.feed("data: \xC3").empty());
  EXPECT_EQ(r.feed("\xA9\n\n"), (std::vector<std::string>{"\xC3\xA9"}));
}

TEST(AnswerStream, TextToolCallsAndStopReason) {
  IterationState s;
  const char* events[] = {
      R"({"type":"message_start","message":{}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"check."}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"run_diagnostic","input":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"df -h\"}"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"propose_action"}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t3","name":"x"}})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{broken"}})",
      R"({"type":"content_block_stop","index":3})",
      "not json",
      R"({"type":7})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
  };
  std::vector<std::string> deltas;
  for (const char* e : events) {
    if (auto d = apply_answer_event(s, e)) deltas.push_back(*d);
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"Let me ", "check."}));
  EXPECT_EQ(s.text, "Let me check.");
  EXPECT_EQ(s.stop_reason, "tool_use");
  ASSERT_EQ(s.tool_uses.size(), 3U);
  EXPECT_EQ(s.tool_uses[0].id, "t1");
  EXPECT_EQ(boost::json::serialize(s.tool_uses[0].input), R"({"command":"df -h"})");
  EXPECT_EQ(s.tool_uses[1].name, "propose_action");
  EXPECT_EQ(boost::json::serialize(s.tool_uses[1].input), "{}");  // no input given
  EXPECT_EQ(boost::json::serialize(s.tool_uses[2].input), "{}");  // invalid input
  EXPECT_FALSE(s.pending_tool);
}

TEST(AnswerStream, ToolOutputIsCappedOnACharacterBoundary) {
  EXPECT_EQ(cap_tool_output(std::string(8000, 'a')), std::string(8000, 'a'));
  EXPECT_EQ(cap_tool_output(std::string(8001, 'a')), std::string(8000, 'a') + "\n[truncated]");
  // Byte 8000 falls inside a two-byte character: the character goes whole.
  auto capped = cap_tool_output(std::string(7999, 'a') + "\xC3\xA9" + "tail");
  EXPECT_EQ(capped, std::string(7999, 'a') + "\n[truncated]");
}

TEST(ChatTools, DefinitionsInTheVendorsForm) {
  auto tools = chat_tool_definitions();
  ASSERT_EQ(tools.size(), 2U);
  EXPECT_EQ(tools[0].at("name").as_string(), "run_diagnostic");
  EXPECT_EQ(boost::json::serialize(tools[0].at("input_schema")),
            R"j({"properties":{"command":{"description":"The diagnostic command (read-only)","type":"string"}},)j"
            R"j("required":["command"],"type":"object"})j");
  EXPECT_EQ(tools[1].at("name").as_string(), "propose_action");
  EXPECT_EQ(boost::json::serialize(tools[1].at("input_schema").at("required")),
            R"(["title","command","risk","description"])");
  EXPECT_EQ(boost::json::serialize(tools[1].at("input_schema").at("properties").at("risk").at("enum")),
            R"(["low","medium","high"])");
}
