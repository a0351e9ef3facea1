#!/bin/sh
# Generates Perl classes from the served WSDL with SOAP::WSDL's wsdl2perl in
# WORKDIR and calls GetRemoteTime through the interface class of each port.
# Prints each result on a line of its own.
#   sh soap_wsdl_client.sh WSDL_URL WORKDIR
set -e
cd "$2"
wsdl2perl -b . "$1" >wsdl2perl.log 2>&1 || { cat wsdl2perl.log >&2; exit 3; }
for interface in MyInterfaces/*/*.pm; do
  perl -I. -e '
    my ($file) = @ARGV;
    (my $class = $file) =~ s{/}{::}g;
    $class =~ s{\.pm$}{};
    require $file;
    my $reply = $class->new()->GetRemoteTime({});
    die "$reply\n" unless $reply;
    print $reply->get_return(), "\n";
  ' "$interface"
done
