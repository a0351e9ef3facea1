// Checks a WSDL file against WS-I Basic Profile 1.1 with Mono's
// System.Web.Services checker, leaving out bindings that use SOAP encoding
// (the profile allows literal only; an rpc description may add an encoded
// binding beside its literal one). Also writes the WSDL 1.1 schemas that the
// assembly holds into SCHEMA_DIR, for xmllint. Prints every violation; exit
// status 1 when there is one.
//   mono wsdl_conformance.exe WSDL_FILE SCHEMA_DIR
using System;
using System.IO;
using System.Linq;
using System.Web.Services;
using System.Web.Services.Description;

static class WsdlConformance {
  static bool UsesEncoding(Binding binding) {
    foreach (OperationBinding operation in binding.Operations) {
      foreach (MessageBinding message in new MessageBinding[] { operation.Input, operation.Output }) {
        if (message == null) continue;
        foreach (object extension in message.Extensions) {
          if (extension is SoapBodyBinding body && body.Use == SoapBindingUse.Encoded) return true;
        }
      }
    }
    return false;
  }

  static int Main(string[] args) {
    var assembly = typeof(ServiceDescription).Assembly;
    foreach (string schema in new[] { "wsdl-1.1.xsd", "wsdl-1.1-soap.xsd" }) {
      using (Stream from = assembly.GetManifestResourceStream(schema))
      using (Stream to = File.Create(Path.Combine(args[1], schema))) {
        from.CopyTo(to);
      }
    }

    ServiceDescription description = ServiceDescription.Read(args[0]);
    var encoded = description.Bindings.Cast<Binding>().Where(UsesEncoding).ToList();
    foreach (Binding binding in encoded) {
      description.Bindings.Remove(binding);
      foreach (Service service in description.Services) {
        foreach (Port port in service.Ports.Cast<Port>().ToList()) {
          if (port.Binding.Name == binding.Name) service.Ports.Remove(port);
        }
      }
    }
    if (description.Bindings.Count == 0) {
      Console.WriteLine("no literal binding to check");
      return 1;
    }
    var violations = new BasicProfileViolationCollection();
    bool conforms =
        WebServicesInteroperability.CheckConformance(WsiProfiles.BasicProfile1_1, description, violations);
    foreach (BasicProfileViolation violation in violations) Console.WriteLine(violation);
    Console.WriteLine("{0} literal binding(s) checked, {1} left out for SOAP encoding: {2}",
                      description.Bindings.Count, encoded.Count, conforms ? "conform" : "violations");
    return conforms ? 0 : 1;
  }
}
