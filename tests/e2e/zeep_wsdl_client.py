#!/usr/bin/python3
"""Calls GetRemoteTime with zeep, knowing nothing but the service's WSDL URL.
Prints the result; with a port name, calls through that port of the service.
  python3 zeep_wsdl_client.py WSDL_URL [PORT]
"""
import sys

import zeep

client = zeep.Client(sys.argv[1])
service = client.bind("TarvoSoap", sys.argv[2]) if len(sys.argv) > 2 else client.service
print(service.GetRemoteTime())
