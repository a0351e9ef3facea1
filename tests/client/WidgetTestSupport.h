#pragma once
// Answers the message boxes and modal dialogs that a widget test opens, and
// records them; any box a test does not expect fails it.

#include "platform/mfc/Afx.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace widgettest {

class BoxRecorder {
 public:
  BoxRecorder() {
    mfc::SetModalSeam([this](const mfc::ModalCall& call) -> INT_PTR {
      calls.push_back(call);
      if (call.kind == mfc::ModalCall::Kind::Dialog && onDialog) return onDialog(call);
      return call.kind == mfc::ModalCall::Kind::Dialog ? IDCANCEL : answer;
    });
  }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;
  ~BoxRecorder() { InstallUnexpectedBoxGuard(); }

  // Message boxes only.
  std::vector<mfc::ModalCall> MessageBoxes() const {
    std::vector<mfc::ModalCall> boxes;
    for (const auto& call : calls) {
      if (call.kind == mfc::ModalCall::Kind::MessageBox) boxes.push_back(call);
    }
    return boxes;
  }

  // A box or dialog outside a recorder's life fails the test and is closed.
  static void InstallUnexpectedBoxGuard() {
    mfc::SetModalSeam([](const mfc::ModalCall& call) -> INT_PTR {
      ADD_FAILURE() << "unexpected box \"" << call.title << "\": " << call.text;
      return IDCANCEL;
    });
  }

  std::vector<mfc::ModalCall> calls;
  INT_PTR answer = IDOK;
  std::function<INT_PTR(const mfc::ModalCall&)> onDialog;
};

}  // namespace widgettest
