#pragma once
// The three entry points the web server looks up by name. Each forwards its
// argument unchanged to the object at g_pExtension and returns its result.

#include "platform/isapi/Isapi.h"

#define TARVO_EXPORT __attribute__((visibility("default")))

extern "C" {
TARVO_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
TARVO_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
TARVO_EXPORT BOOL TerminateExtension(DWORD flags);
}
