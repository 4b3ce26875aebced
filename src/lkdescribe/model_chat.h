#pragma once
// The language model served by a local OpenAI-compatible chat server, as named
// in the platform settings file "lkdescribe/model.json" of the user's
// configuration folder: {"url": "http://127.0.0.1:8080/v1", "model": "...",
// "vision": true}.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lkdescribe/model.h"

namespace lk::lkdescribe {

struct ChatSettings {
  std::string host;  // IPv6 without brackets
  std::string port;
  std::string basePath;  // "/v1"; requests go to basePath + "/chat/completions"
  std::string model;
  bool vision = false;
};

// Reads the settings object; false with `why` when it is not usable.
bool parseChatSettings(const nlohmann::json& v, ChatSettings& out, std::string& why);

// Turns a picture into JPEG bytes for an image attachment; empty on failure.
using JpegEncoder = std::function<std::string(const Image&)>;

// The request body of one session's single call.
nlohmann::ordered_json chatRequestBody(const ChatSettings& s, const ModelCall& call, const JpegEncoder& jpeg);

// Reads a chat completion answer into the record, or the error it amounts to.
ModelAnswer readChatAnswer(const std::string& body);

std::unique_ptr<LanguageModel> chatModel(ChatSettings s, JpegEncoder jpeg);

// A configured model that cannot be used (unreadable settings): never ready.
std::unique_ptr<LanguageModel> notReadyModel(std::string why);

// The model the platform settings name: the unavailable backend when the
// settings file does not exist.
std::unique_ptr<LanguageModel> systemModel(const std::string& configDir, JpegEncoder jpeg);

// The user configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::string userConfigDir();

}  // namespace lk::lkdescribe
