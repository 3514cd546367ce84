// What an update reply names about its package, and the text the update signing key signs for it.
//
// The signed text, byte for byte (UTF-8, each line ended by one line feed, nothing before the first
// line or after the last line feed):
//
//   edge-client-update-manifest/2
//   package=<Debian package name>
//   platform=<platform the package is built for, as the version check names it>
//   architecture=<Debian architecture>
//   version=<Debian version>
//   versionCode=<version code in decimal>
//   sha256=<SHA-256 of the package file, 64 lower-case hex digits>
//
// The reply carries the values as "package", "platform", "architecture", "version", "versionCode"
// and "sha256", and the signature (ECDSA or RSA over SHA-256, base64) as "signature". The client
// takes only its own package (the deployment's package name) for its own platform and architecture.
#pragma once

#include <QByteArray>
#include <QString>

// The platform this client asks the update host about, and its Debian architecture.
inline constexpr const char* kUpdatePlatform = "ubuntu22";
#if defined(__x86_64__)
inline constexpr const char* kUpdateArchitecture = "amd64";
#else
#error "the client is built for x86-64 Linux only"
#endif

struct UpdateManifest {
  QString package;
  QString platform;
  QString architecture;
  QString version;
  int versionCode = 0;
  QByteArray sha256;  // hex; empty when the reply named none

  QByteArray signedText() const;

  // Whether the members have the forms above, so that no value can reach into another line, a
  // command's options or a file name. Without a signing key the digest may be missing. On false, why
  // says which member is unusable.
  bool usable(bool digestRequired, QString& why) const;
  // Whether the update is this client's own: its package name, platform and architecture. On false,
  // why says which differs.
  bool ours(const QString& ownPackage, QString& why) const;
};
