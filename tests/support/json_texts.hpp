#pragma once
// The text of each member of an object in a JSON file, exactly as it stands
// there, for tests that check an edit kept what it did not name byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/json_doc.hpp"

namespace marlune::testing {

// The members of the object at `path` (a list of keys, or of element numbers
// for arrays) with their texts; empty when the path does not lead to an object.
inline std::map<std::string, std::string> member_texts(const std::string& text, const std::vector<std::string>& path) {
  auto root = json::detail::parse_text(text);
  EXPECT_TRUE(root.ok());
  if (!root) return {};
  const json::detail::TextNode* node = &*root;
  for (const auto& step : path) {
    const json::detail::TextNode* next = nullptr;
    if (node->kind == json::detail::TextNode::Kind::Object) {
      for (std::size_t i = 0; i < node->keys.size(); ++i) {
        if (node->keys[i].text == step) next = &node->items[i];
      }
    } else if (node->kind == json::detail::TextNode::Kind::Array && !step.empty() &&
               step.find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t at = std::stoul(step);
      if (at < node->items.size()) next = &node->items[at];
    }
    if (!next) return {};
    node = next;
  }
  std::map<std::string, std::string> out;
  if (node->kind != json::detail::TextNode::Kind::Object) return out;
  for (std::size_t i = 0; i < node->keys.size(); ++i) {
    out[node->keys[i].text] = text.substr(node->items[i].start, node->items[i].end - node->items[i].start);
  }
  return out;
}

}  // namespace marlune::testing
