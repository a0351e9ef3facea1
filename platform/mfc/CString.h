#pragma once
// CString: the framework's narrow string, text in the ANSI code page (UTF-8).

#include "platform/win32/Types.h"

#include <string>
#include <string_view>

using LPCTSTR = const char*;

class CString {
 public:
  CString() = default;
  // A null text gives an empty string.
  CString(LPCTSTR text) : m_text(text ? text : "") {}     // NOLINT: converts like the platform's
  CString(std::string text) : m_text(std::move(text)) {}  // NOLINT
  CString(std::string_view text) : m_text(text) {}        // NOLINT

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  LPCTSTR GetString() const { return m_text.c_str(); }
  operator LPCTSTR() const { return m_text.c_str(); }  // NOLINT
  const std::string& Str() const { return m_text; }

  // Replaces the text with printf-style formatting of format and the values.
  void Format(LPCTSTR format, ...) __attribute__((format(printf, 2, 3)));
  // Replaces the text with string id of the resource module's string table;
  // FALSE (and empty) when the table has no such string.
  BOOL LoadString(UINT id);

  CString& operator+=(const CString& other) {
    m_text += other.m_text;
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) {
    return CString(a.m_text + b.m_text);
  }
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  friend bool operator==(const CString& a, LPCTSTR b) { return a.m_text == (b ? b : ""); }

 private:
  std::string m_text;
};
