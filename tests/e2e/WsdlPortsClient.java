// Calls GetRemoteTime through every port of a class that a toolkit
// generated from the served WSDL (package "tarvo"): Axis's service locator
// or wsimport's service, named by the first argument. Each port calls the
// address the WSDL gives; each result is printed on a line of its own.
//   java WsdlPortsClient tarvo.TarvoSoapLocator
import java.lang.reflect.Method;

public class WsdlPortsClient {
  public static void main(String[] args) throws Exception {
    Object service = Class.forName(args[0]).getDeclaredConstructor().newInstance();
    int ports = 0;
    for (Method getter : service.getClass().getMethods()) {
      if (!getter.getName().matches("get\\w+Port") || getter.getParameterCount() != 0) continue;
      Object port = getter.invoke(service);
      System.out.println(port.getClass().getMethod("getRemoteTime").invoke(port));
      ++ports;
    }
    if (ports == 0) throw new IllegalStateException("no port in " + args[0]);
  }
}
