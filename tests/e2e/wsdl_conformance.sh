#!/bin/sh
# Fetches a served WSDL into WORKDIR, checks its literal bindings against
# WS-I Basic Profile 1.1 (wsdl_conformance.cs, Mono's checker) and validates
# the whole document with xmllint against the WSDL 1.1 and WSDL SOAP binding
# schemas, taken from Mono's System.Web.Services assembly at run time.
#   sh wsdl_conformance.sh WSDL_URL WORKDIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$2"
curl -fsS -o service.wsdl "$1"
mcs -nologo -r:System.Web.Services.dll -out:conformance.exe "$here/wsdl_conformance.cs"
mono conformance.exe service.wsdl .
cat >schemas.xsd <<'XSD'
<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:import namespace="http://schemas.xmlsoap.org/wsdl/" schemaLocation="wsdl-1.1.xsd"/>
  <xs:import namespace="http://schemas.xmlsoap.org/wsdl/soap/" schemaLocation="wsdl-1.1-soap.xsd"/>
</xs:schema>
XSD
xmllint --noout --nonet --schema schemas.xsd service.wsdl
