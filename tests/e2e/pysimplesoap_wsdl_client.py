#!/usr/bin/python3
"""Calls GetRemoteTime with pysimplesoap, knowing nothing but the service's
WSDL URL, through every port of the service. Prints each result on a line.
  python3 pysimplesoap_wsdl_client.py WSDL_URL
"""
import sys

from pysimplesoap.client import SoapClient

ports = [(service_name, port_name)
         for service_name, service in SoapClient(wsdl=sys.argv[1], cache=None).services.items()
         for port_name in service["ports"]]
for service_port in ports:
    client = SoapClient(wsdl=sys.argv[1], cache=None)
    client.service_port = service_port
    print(client.GetRemoteTime()["return"])
