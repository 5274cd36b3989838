// Test models for the language-model engine: tools/tiny_gguf writes a tiny
// GGUF model whose greedy answer to any chat prompt is a fixed text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrook::ai::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Writes a model answering `answer` to `path` (creating its directory);
// `options` go to the generator as they are. False when the generator fails.
inline bool make_tiny_model(const std::string& path, const std::string& answer,
                            const std::vector<std::string>& options = {}) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string cmd = shell_quote(NIMBROOK_PYTHON) + " " +
                    shell_quote(std::string(NIMBROOK_SOURCE_DIR) +
                                "/tools/tiny_gguf/make_tiny_gguf.py") +
                    " -o " + shell_quote(path) + " --answer " + shell_quote(answer);
  for (const std::string& option : options) cmd += " " + shell_quote(option);
  cmd += " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The schema text of one document table `name`, as DESCRIBE describes it.
inline std::string document_table_schema(const std::string& name) {
  return "Table: " + name +
         "\n"
         "  {\"column\":\"pk\",\"primary_key\":true,\"type\":\"TEXT\"}\n"
         "  {\"column\":\"doc\",\"primary_key\":false,\"type\":\"JSON\"}\n";
}

}  // namespace nimbrook::ai::testing
