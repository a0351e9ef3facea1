/*
 * Fills a string from printf-style values in two passes, measuring and then writing, or copies it
 * from the resource module's string table.
 */
#include "platform/mfc/CString.h"

#include "platform/mfc/Resources.h"

#include <cstdarg>
#include <cstdio>

void CString::Format(LPCTSTR format, ...) {
  if (!format) {
    m_text.clear();
    return;
  }
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0) {
    m_text.clear();
  } else {
    // Built aside because an argument may point into m_text; the extra byte holds vsnprintf's
    // terminator and is cut off again.
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(needed));
    m_text = std::move(text);
  }
  va_end(args);
}

BOOL CString::LoadString(UINT id) {
  const std::string* text = mfc::FindString(id);
  m_text = text ? *text : std::string();
  return text ? TRUE : FALSE;
}
