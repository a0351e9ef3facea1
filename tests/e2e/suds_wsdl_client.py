#!/usr/bin/python3
"""Calls GetRemoteTime with suds, knowing nothing but the service's WSDL URL.
Prints the result; with a port name, calls through that port of the service.
  python3 suds_wsdl_client.py WSDL_URL [PORT]
"""
import sys

import suds.client

client = suds.client.Client(sys.argv[1], cache=None)
service = client.service[sys.argv[2]] if len(sys.argv) > 2 else client.service
print(service.GetRemoteTime())
