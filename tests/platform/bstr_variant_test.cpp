/*
 * Checks the length and ownership rules of BSTR strings and VARIANT values. A string keeps its
 * length apart from its content, so a null pointer and an empty string both measure zero but
 * differ as pointers. A variant owns what its vt tag names, and clearing it frees the string or
 * releases the object; the live object count shows the latter.
 */
#include "platform/com/Bstr.h"

#include "platform/com/Guards.h"
#include "platform/com/Object.h"
#include "platform/com/TestSeam.h"
#include "platform/com/Variant.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Bstr, KeepsLengthAndEmbeddedNuls) {
  const char16_t units[] = {u'a', u'\0', u'b', 0xD83D, 0xDE00, u'\0'};
  // Five of the six units are taken; the surrogate pair counts as two.
  com::Bstr text(SysAllocStringLen(units, 5));
  ASSERT_NE(text.Get(), nullptr);
  EXPECT_EQ(SysStringLen(text.Get()), 5u);
  EXPECT_EQ(text.View(), std::u16string_view(units, 5));
  EXPECT_EQ(text.Get()[5], u'\0');  // also readable as a C string

  // SysAllocString stops at the first NUL.
  com::Bstr cut(SysAllocString(units));
  EXPECT_EQ(cut.View(), u"a");
}

TEST(Bstr, NullAndEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_TRUE(BstrView(nullptr).empty());
  SysFreeString(nullptr);

  com::Bstr empty(SysAllocString(u""));
  ASSERT_NE(empty.Get(), nullptr);
  EXPECT_EQ(empty.Length(), 0u);

  // A null source with a length gives that many zero units.
  com::Bstr zeros(SysAllocStringLen(nullptr, 3));
  ASSERT_NE(zeros.Get(), nullptr);
  EXPECT_EQ(zeros.View(), std::u16string_view(u"\0\0\0", 3));

  com::Bstr fromView(std::u16string_view{});
  ASSERT_NE(fromView.Get(), nullptr);
  EXPECT_EQ(fromView.Length(), 0u);
}

TEST(Bstr, RefusesALengthThePlatformCannotHold) {
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  // 0x7FFFFFFF units take 0xFFFFFFFE bytes, and the two of the terminator carry the sum past 32
  // bits.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
}

struct IProbe : IUnknown {};
const IID IID_IProbe = {0x99999999, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
class Probe final : public com::Object<IProbe, IID_IProbe> {};

TEST(Variant, ClearFreesWhatItOwns) {
  const long before = com::test::LiveObjectCount();
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&value), S_OK);

  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"owned");  // a leak here shows under the sanitizer
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);

  value.vt = VT_UNKNOWN;
  // The variant takes over the creating reference, so clearing it must end the object.
  value.punkVal = com::NewObject<Probe>();
  EXPECT_EQ(com::test::LiveObjectCount(), before + 1);
  EXPECT_EQ(VariantClear(&value), S_OK);
  EXPECT_EQ(com::test::LiveObjectCount(), before);

  value.vt = VT_DISPATCH;
  // A null interface pointer is a legal value, with nothing to release.
  value.punkVal = nullptr;
  EXPECT_EQ(VariantClear(&value), S_OK);

  EXPECT_EQ(VariantClear(nullptr), E_POINTER);
}

TEST(Variant, GuardClearsOnScopeExit) {
  const long before = com::test::LiveObjectCount();
  {
    com::Variant guard;
    guard.Get().vt = VT_UNKNOWN;
    // The reference stored here is released by the guard's destructor at the closing brace.
    guard.Get().punkVal = com::NewObject<Probe>();
    EXPECT_EQ(com::test::LiveObjectCount(), before + 1);
  }
  EXPECT_EQ(com::test::LiveObjectCount(), before);
}

}  // namespace
