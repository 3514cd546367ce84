// What an update reply names about its package, and the text the update signing key signs for it.
//
// The signed text, byte for byte (UTF-8, each line ended by one line feed, nothing before the first
// line or after the last line feed):
//
//   edge-client-update-manifest/1
//   package=<Debian package name>
//   version=<Debian version>
//   versionCode=<version code in decimal>
//   sha256=<SHA-256 of the package file, 64 lower-case hex digits>
//
// The reply carries the values as "package", "version", "versionCode" and "sha256", and the signature
// (ECDSA or RSA over SHA-256, base64) as "signature".
#pragma once

#include <QByteArray>
#include <QString>

struct UpdateManifest {
  QString package;
  QString version;
  int versionCode = 0;
  QByteArray sha256;  // hex; empty when the reply named none

  QByteArray signedText() const;

  // Whether the members have the forms above, so that no value can reach into another line, a
  // command's options or a file name. Without a signing key the digest may be missing. On false, why
  // says which member is unusable.
  bool usable(bool digestRequired, QString& why) const;
};
