// Calls GetRemoteTime through every port of the service locator that Axis's
// WSDL2Java generated from the served WSDL (package "tarvo"), at the address
// the WSDL gives. Prints each result on a line of its own.
import java.lang.reflect.Method;

public class AxisWsdlClient {
  public static void main(String[] args) throws Exception {
    Object locator = Class.forName("tarvo.TarvoSoapLocator").getDeclaredConstructor().newInstance();
    int ports = 0;
    for (Method getter : locator.getClass().getMethods()) {
      if (!getter.getName().matches("get\\w+Port") || getter.getParameterCount() != 0) continue;
      Object port = getter.invoke(locator);
      System.out.println(port.getClass().getMethod("getRemoteTime").invoke(port));
      ++ports;
    }
    if (ports == 0) throw new IllegalStateException("no port in the generated locator");
  }
}
