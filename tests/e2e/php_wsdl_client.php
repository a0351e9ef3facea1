<?php
// Calls GetRemoteTime with PHP's SoapClient in WSDL mode, knowing nothing but
// the service's WSDL URL (not cached, so no file is left behind). Prints the
// result.
//   php php_wsdl_client.php WSDL_URL
$client = new SoapClient($argv[1], ['cache_wsdl' => WSDL_CACHE_NONE]);
$reply = $client->GetRemoteTime();
// A document/literal operation answers its response element as an object.
echo is_object($reply) ? $reply->return : $reply, "\n";
