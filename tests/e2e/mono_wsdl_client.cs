// Calls GetRemoteTime through every proxy class that Mono's wsdl generated
// from the served WSDL (one per binding), at the address the WSDL gives.
// Prints each result on a line of its own.
using System;
using System.Reflection;
using System.Web.Services.Protocols;

static class WsdlClient {
  static int Main() {
    int proxies = 0;
    foreach (Type type in Assembly.GetExecutingAssembly().GetTypes()) {
      if (!type.IsSubclassOf(typeof(SoapHttpClientProtocol))) continue;
      object proxy = Activator.CreateInstance(type);
      Console.WriteLine(type.GetMethod("GetRemoteTime", Type.EmptyTypes).Invoke(proxy, null));
      ++proxies;
    }
    return proxies > 0 ? 0 : 1;
  }
}
