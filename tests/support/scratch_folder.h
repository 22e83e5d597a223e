// A scratch folder removed at the end of a test, and running the
// independent tools the tests compare with.
#pragma once

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

class ScratchFolder {
public:
  explicit ScratchFolder(const std::string& Prefix = "tolvane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (Prefix + "-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (const char* made = mkdtemp(buf.data())) path = made;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string File(const std::string& Name) const { return path + "/" + Name; }
  std::string operator/(const std::string& Name) const { return File(Name); }
  void Write(const std::string& Name, const std::vector<uint8_t>& Data) const {
    std::ofstream out(File(Name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  }
  std::vector<uint8_t> Read(const std::string& Name) const {
    std::ifstream in(File(Name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Runs Command in the folder; its output (stdout and stderr) goes to
  // Output. False when the command fails.
  bool Run(const std::string& Command, std::string* Output = nullptr) const {
    const std::string log = File("tool.log");
    const std::string cmd = "cd '" + path + "' && ( " + Command + " ) > '" + log + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    if (Output != nullptr) {
      std::ifstream in(log);
      Output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return rc == 0;
  }

  std::string path;
};

// The tool's standard output (with its errors when WithErrors); the test
// fails when the tool is missing or fails.
inline std::string RunTool(const std::string& Command, bool WithErrors = false) {
  const std::string tool = Command.substr(0, Command.find(' '));
  EXPECT_EQ(std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()), 0) << tool << " is not installed";
  std::string out;
  FILE* pipe = popen((Command + (WithErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << Command;
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Command << "\n" << out;
  return out;
}

}  // namespace testsupport
