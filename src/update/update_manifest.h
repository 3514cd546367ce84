// What an update reply names about its package, and the text the update signing key signs for it.
//
// The signed text, byte for byte (UTF-8, each line ended by one line feed, nothing before the first
// line or after the last line feed):
//
//   edge-client-update-manifest/3
//   package=<Debian package name>
//   platform=<platform the package is built for, as the version check names it>
//   architecture=<Debian architecture>
//   version=<Debian version>
//   versionCode=<version code in decimal>
//   sha256=<SHA-256 of the package file, 64 lower-case hex digits>
//   issued=<when the update host made this manifest: seconds since 1970-01-01 UTC, in decimal>
//
// The reply carries the values as "package", "platform", "architecture", "version", "versionCode",
// "sha256" and "issued" (a JSON number), and the signature (ECDSA or RSA over SHA-256, base64) as
// "signature". The client takes only its own package (the deployment's package name) for its own
// platform and architecture, and, where the deployment names a signing key, only a manifest issued
// no earlier than the newest it has taken (ManifestRecord) and within the deployment's maximum age.
// (Form 2 was the same without the time: no longer taken, as it can be replayed for ever.)
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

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
  qint64 issued = 0;  // seconds since the epoch; 0 when the reply named none

  QByteArray signedText() const;

  // Whether the members have the forms above, so that no value can reach into another line, a
  // command's options or a file name. Without a signing key the digest and the time may be missing.
  // On false, why says which member is unusable.
  bool usable(bool signedManifest, QString& why) const;
  // Whether the update is this client's own: its package name, platform and architecture. On false,
  // why says which differs.
  bool ours(const QString& ownPackage, QString& why) const;
};
