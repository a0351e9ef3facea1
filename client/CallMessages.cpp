/*
 * Maps message numbers to string literals, so a returned view stays valid for the whole run.
 */
#include "client/CallMessages.h"

namespace tarvo {

std::string_view CallMessageText(UINT number) {
  switch (number) {
    case IDS_NO_ENVELOPE: return "Unable to retrieve the SOAP Envelope object pointer";
    case IDS_NO_NAMESPACE: return "Unable to insert the SOAP method's namespace";
    case IDS_NO_METHOD: return "Unable to insert the method into the SOAP Body";
    case IDS_BAD_RESPONSE: return "Unable to load the XML SOAP (server) response";
    case IDS_BAD_FORMAT:
      return "XML packet received but incorrectly formatted or otherwise inaccessible";
    // kCallFailed (1) ends here too: its text, kCallErrorText, has to be chosen by the caller.
    default: return "";
  }
}

}  // namespace tarvo
