<?php
// Calls GetRemoteTime (or the method given) with PHP's SoapClient in
// non-WSDL mode, stock options. Prints the result, or "FAULT code|string"
// and exits 1 for a SOAP fault.
//   php php_soapclient.php URL [METHOD]
$url = $argv[1];
$method = $argv[2] ?? 'GetRemoteTime';
$client = new SoapClient(null, ['location' => $url, 'uri' => 'localhost:8080']);
try {
    echo $client->__soapCall($method, []), "\n";
} catch (SoapFault $fault) {
    echo 'FAULT ', $fault->faultcode, '|', $fault->faultstring, "\n";
    exit(1);
}
