#!/bin/sh
# Generates a C client from the served WSDL with gSOAP's wsdl2h and soapcpp2,
# compiles it with gsoap_wsdl_client.c in WORKDIR and runs it; "rpc" when
# the URL is the rpc description (?wsdl=rpc).
#   sh gsoap_wsdl_client.sh WSDL_URL WORKDIR [rpc]
set -e
here=$(cd "$(dirname "$0")" && pwd)
cd "$2"
wsdl2h -c -o service.h "$1" >wsdl2h.log 2>&1 || { cat wsdl2h.log >&2; exit 3; }
soapcpp2 -c -C -x -I/usr/share/gsoap/import service.h >soapcpp2.log 2>&1 ||
  { cat soapcpp2.log >&2; exit 3; }
defines=
[ "${3:-}" = rpc ] && defines=-DRPC_DESCRIPTION
cc $defines -I. -o client "$here/gsoap_wsdl_client.c" soapC.c soapClient.c -lgsoap
exec ./client
