#!/bin/sh
# Generates a SoapHttpClientProtocol proxy from the served WSDL with Mono's
# wsdl, compiles it with mono_wsdl_client.cs in WORKDIR and runs it.
#   sh mono_wsdl_client.sh WSDL_URL WORKDIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$2"
wsdl -nologo -out:Proxy.cs "$1" >wsdl.log 2>&1 || { cat wsdl.log >&2; exit 3; }
mcs -nologo -r:System.Web.Services.dll -out:client.exe Proxy.cs "$here/mono_wsdl_client.cs"
exec mono client.exe
