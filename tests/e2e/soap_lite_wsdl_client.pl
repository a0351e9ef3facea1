#!/usr/bin/perl
# Calls GetRemoteTime with SOAP::Lite's service(), knowing nothing but the
# service's WSDL URL. Prints the result.
#   perl soap_lite_wsdl_client.pl WSDL_URL
use strict;
use warnings;
use SOAP::Lite;

print SOAP::Lite->service($ARGV[0])->GetRemoteTime(), "\n";
