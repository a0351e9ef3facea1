#!/bin/sh
# Generates a JAX-RPC client from the served WSDL with Apache Axis 1.4's
# WSDL2Java (package "tarvo"), compiles it with WsdlPortsClient.java in
# WORKDIR and runs it.
#   sh axis_wsdl_client.sh WSDL_URL WORKDIR
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$2"
jars=/usr/share/java
cp="$jars/axis.jar:$jars/axis-jaxrpc.jar:$jars/axis-saaj.jar:$jars/wsdl4j.jar"
cp="$cp:$jars/commons-logging.jar:$jars/commons-discovery.jar"
java -cp "$cp" org.apache.axis.wsdl.WSDL2Java -p tarvo -o src "$1" >wsdl2java.log 2>&1 ||
  { cat wsdl2java.log >&2; exit 3; }
javac -nowarn -d classes -cp "$cp" "$here/WsdlPortsClient.java" src/tarvo/*.java
exec java -cp "classes:$cp" WsdlPortsClient tarvo.TarvoSoapLocator
