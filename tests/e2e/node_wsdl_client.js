// Calls GetRemoteTime with the node SOAP toolkit MODULE ("soap" or
// "strong-soap", from the folder NODE_MODULES), knowing nothing but the
// service's WSDL URL, through every port of every service the WSDL names.
// Prints each result on a line of its own.
//   node node_wsdl_client.js NODE_MODULES MODULE WSDL_URL
'use strict';
const path = require('path');

const [modules, name, url] = process.argv.slice(2);
const loaded = require(path.join(modules, name));
const soap = name === 'strong-soap' ? loaded.soap : loaded;

function fail(what, error) {
  console.error(`${name}: ${what}: ${error && error.message ? error.message : error}`);
  process.exit(1);
}

soap.createClient(url, {}, async (error, client) => {
  if (error) fail('reading the WSDL', error);
  const description = client.describe();
  for (const service of Object.keys(description)) {
    for (const port of Object.keys(description[service])) {
      const call = client[service][port].GetRemoteTime;
      const result = await new Promise((resolve) => {
        call({}, (callError, reply) => {
          if (callError) fail(`calling through ${port}`, callError);
          resolve(reply);
        });
      });
      console.log(result.return);
    }
  }
});
