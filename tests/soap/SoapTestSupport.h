#pragma once
// Fixtures shared by the SOAP library tests: std::cerr captured per test, and
// an output buffer that takes N bytes and then refuses every write.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace soaptest {

// Swaps std::cerr's buffer for the length of a test, so report lines can be read.
class CerrCapture : public ::testing::Test {
 protected:
  void SetUp() override { m_saved = std::cerr.rdbuf(m_captured.rdbuf()); }
  void TearDown() override { std::cerr.rdbuf(m_saved); }

  // The captured text, one entry per line.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    std::istringstream in(m_captured.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string ErrorText() const { return m_captured.str(); }
  void ClearErrors() {
    m_captured.str("");
    m_captured.clear();
  }

 private:
  std::ostringstream m_captured;
  std::streambuf* m_saved = nullptr;
};

// Accepts the first `limit` bytes written to it, then refuses everything; the
// stream above it sets its bad bit on the first short write.
class RefusingBuffer : public std::streambuf {
 public:
  explicit RefusingBuffer(std::size_t limit) : m_limit(limit) {}
  const std::string& Taken() const { return m_taken; }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (m_taken.size() >= m_limit) return traits_type::eof();
    m_taken.push_back(traits_type::to_char_type(ch));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto room = static_cast<std::streamsize>(m_limit - m_taken.size());
    const std::streamsize taken = std::min(n, room);
    m_taken.append(s, static_cast<std::size_t>(taken));
    return taken;
  }

 private:
  std::size_t m_limit;
  std::string m_taken;
};

}  // namespace soaptest
