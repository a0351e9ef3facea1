/*
 * Keeps the current extension object in g_pExtension; the last one constructed replaces any
 * earlier.
 */
#include "extension/IsapiExtension.h"

CIsapiExtension* g_pExtension = nullptr;

CIsapiExtension::CIsapiExtension() { g_pExtension = this; }

CIsapiExtension::~CIsapiExtension() { g_pExtension = nullptr; }

BOOL CIsapiExtension::TerminateExtension(DWORD /*flags*/) { return TRUE; }
