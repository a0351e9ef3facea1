#!/bin/sh
# Generates a client from the served WSDL with the JAX-WS RI's wsimport
# (package "tarvo"), compiles it with WsdlPortsClient.java in WORKDIR and
# runs it.
#   sh jaxws_wsdl_client.sh WSDL_URL WORKDIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$2"
mkdir -p src classes
wsimport -Xnocompile -s src -d classes -p tarvo "$1" >wsimport.log 2>&1 ||
  { cat wsimport.log >&2; exit 3; }
# jaxws-rt.jar names the rest of the runtime in its manifest.
cp=/usr/share/java/jaxws-rt.jar
javac -nowarn -d classes -cp "$cp" "$here/WsdlPortsClient.java" src/tarvo/*.java
exec java -cp "classes:$cp" WsdlPortsClient tarvo.TarvoSoap
