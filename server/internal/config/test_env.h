#pragma once

// Test helpers: a fixture that runs each test without any CORVANLINK_ variable and puts the
// process environment back as it was afterwards, whatever the test set or removed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace corvanlink::config {

// "ok" or the error's text, so that one comparison shows both outcomes.
inline std::string errorText(const Status& s) { return s ? "ok" : s.error().message(); }

class CleanEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = snapshot();
    for (const auto& [key, value] : saved_) {
      if (key.rfind("CORVANLINK_", 0) == 0) {
        ::unsetenv(key.c_str());
      }
    }
  }

  void TearDown() override {
    for (const auto& [key, value] : snapshot()) {
      if (saved_.find(key) == saved_.end()) {
        ::unsetenv(key.c_str());
      }
    }
    for (const auto& [key, value] : saved_) {
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }

  // Replaces every CORVANLINK_ variable with vars.
  static void SetEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [key, value] : snapshot()) {
      if (key.rfind("CORVANLINK_", 0) == 0) {
        ::unsetenv(key.c_str());
      }
    }
    for (const auto& [key, value] : vars) {
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }

 private:
  static std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) {
        vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
      }
    }
    return vars;
  }

  std::map<std::string, std::string> saved_;
};

}  // namespace corvanlink::config
