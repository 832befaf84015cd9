// The [publish] section of the settings: where the banner goes and how to get it there.
#pragma once

#include <string>

struct PublishSettings {
    std::string url;  // https:// or http:// (PUT), ftp:// (explicit TLS), ftps:// or sftp://; empty: off
    std::string user;
    std::string password;  // the password, the S3 secret, or the sftp key's passphrase
    std::string key;       // sftp: the private key file
    std::string awsSigv4;  // e.g. aws:amz:eu-west-1:s3 signs each request for S3
    std::string ca;        // a certificate bundle to trust; sftp: a known_hosts file
    std::string cacheControl = "no-cache";
    std::string offline = "Offline";  // drawn and published at shut-down; empty: nothing
};
