// Calls GetRemoteTime through every port of the service class that wsimport
// generated from the served WSDL (package "tarvo"), at the address the WSDL
// gives. Prints each result on a line of its own.
import java.lang.reflect.Method;

public class JaxwsWsdlClient {
  public static void main(String[] args) throws Exception {
    Object service = Class.forName("tarvo.TarvoSoap").getDeclaredConstructor().newInstance();
    int ports = 0;
    for (Method getter : service.getClass().getDeclaredMethods()) {
      if (!getter.getName().matches("get\\w+Port") || getter.getParameterCount() != 0) continue;
      Object port = getter.invoke(service);
      System.out.println(port.getClass().getMethod("getRemoteTime").invoke(port));
      ++ports;
    }
    if (ports == 0) throw new IllegalStateException("no port in the generated service");
  }
}
