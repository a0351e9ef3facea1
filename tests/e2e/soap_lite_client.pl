#!/usr/bin/perl
# Calls GetRemoteTime (or the method given) with SOAP::Lite, stock options.
# Prints the result, or "FAULT code|string" and exits 1 for a SOAP fault.
#   perl soap_lite_client.pl URL [METHOD]
use strict;
use warnings;
use SOAP::Lite;

my ($url, $method) = @ARGV;
$method //= 'GetRemoteTime';
my $reply = SOAP::Lite->uri('localhost:8080')->proxy($url)->call($method);
if ($reply->fault) {
    print 'FAULT ', $reply->faultcode, '|', $reply->faultstring, "\n";
    exit 1;
}
print $reply->result, "\n";
