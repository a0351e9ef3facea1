// The GetRemoteTime call as a service definition for soapcpp2, so that
// bench/load can measure a stand-alone server made with Debian's gSOAP as a
// peer: rpc/encoded, the method namespace localhost:8080, one string result
// in an element named "return".
// soapcpp2 reads its directives only when written "//gsoap", with no blank.
// clang-format off
//gsoap m service name: RemoteTime
//gsoap m service namespace: localhost:8080
//gsoap m service style: rpc
//gsoap m service encoding: encoded
//gsoap m schema namespace: localhost:8080
// clang-format on
int m__GetRemoteTime(std::string& return_);
