// Small value types that the window and its widgets pass between each other, the interface
// languages, and the login fields' labels in three languages.
#pragma once

#include <string>

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

namespace YBEX_SPACE {

// One parameter of a form-encoded request; the value is not yet encoded.
struct KEY_VAL {
  KEY_VAL(QString key, QString value) : _key(std::move(key)), _val(std::move(value)) {}
  QString _key;
  QString _val;
};
using HttpKeyValArray = QList<KEY_VAL>;

// A request's answer flattened to text. Queued signals carry it under the name "HttpKeyvalMap".
using HttpKeyvalMap = QMap<QString, QString>;

using Prefix = QString;
using EnCountryName = QString;
using CnCountryName = QString;
using CnTcCountryName = QString;

// One entry of the dialling-prefix list.
struct CountryInfo {
  CountryInfo() = default;
  CountryInfo(Prefix prefix, EnCountryName enName, CnCountryName cnName, CnTcCountryName cnTcName)
      : _prefix(std::move(prefix)), en_name(std::move(enName)), cn_name(std::move(cnName)),
        cntc_name(std::move(cnTcName)) {}
  Prefix _prefix;           // digits only, without "+"
  EnCountryName en_name;
  CnCountryName cn_name;
  CnTcCountryName cntc_name;
};
using CountryInfoArray = QList<CountryInfo>;

// The item indexes of the window's language box.
enum LanguageType { CN = 0, CN_TC = 1, EN = 2 };

enum HTTP_REQUEST_TYPE { GET = 0, POST = 1 };
enum RequestType { VerCode = 0, login = 1 };

const QString _mobilePhone = QStringLiteral("Mobile phone");
const QString _mobilePhone_str = QString::fromUtf8("手机号");
const QString _mobilePhone_str_tc = QString::fromUtf8("手機號");
const QString _code = QStringLiteral("Code");
const QString _code_str = QString::fromUtf8("验证码");
const QString _code_str_tc = QString::fromUtf8("驗證碼");
const QString _enterpriseId = QStringLiteral("Enterprise ID");
const QString _enterpriseId_str = QString::fromUtf8("企业号");
const QString _enterpriseId_str_tc = QString::fromUtf8("企業號");
const QString _username = QStringLiteral("Username");
const QString _username_str = QString::fromUtf8("用户名");
const QString _username_str_tc = QString::fromUtf8("使用者名");
const QString _password = QStringLiteral("Password");
const QString _password_str = QString::fromUtf8("密码");
const QString _password_str_tc = QString::fromUtf8("密碼");

// The resolver file that the data plane saves and restores.
const std::string resolv = "/etc/resolv.conf";

// Registers HttpKeyvalMap under the name string-based connections use; idempotent.
void registerHttpKeyvalMap();

}  // namespace YBEX_SPACE

Q_DECLARE_METATYPE(YBEX_SPACE::CountryInfo)

// Signals and slots spell the answer map "HttpKeyvalMap", so string-based connections name it so.
using HttpKeyvalMap = YBEX_SPACE::HttpKeyvalMap;
