<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name>CInfoList</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>Network Status</source>
        <translation>網路狀態</translation>
    </message>
    <message>
        <source>IP Route</source>
        <translation>路由規則</translation>
    </message>
    <message>
        <source>Access Control</source>
        <translation>訪問控制規則</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>設置</translation>
    </message>
    <message>
        <source>About Jq YBEX</source>
        <translation>關於我們</translation>
    </message>
</context>
<context>
    <name>CLocation</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>Jq Security Notification</source>
        <translation>Jq 安全通知</translation>
    </message>
    <message>
        <source>Your account login location has changed</source>
        <translation>您的帳號登入位置已變更</translation>
    </message>
    <message>
        <source>Last Login Time:</source>
        <translation>上次登入時間：</translation>
    </message>
    <message>
        <source>2022/05/16 10:30</source>
        <translation>2022/05/16 10:30</translation>
    </message>
    <message>
        <source>Last Login Terminal Device:</source>
        <translation>上次登入終端設備：</translation>
    </message>
    <message>
        <source>Windows 10 professional</source>
        <translation>Windows 10 專業版</translation>
    </message>
    <message>
        <source>Last Reference Location:</source>
        <translation>上次參考位置：</translation>
    </message>
    <message>
        <source>Bosnia and Herzegovina</source>
        <translation>波士尼亞與赫塞哥維納</translation>
    </message>
    <message>
        <source>If you did not log in at the above time, please change your password as soon as possible to ensure account security</source>
        <translation>如果您在上述時間沒有登入，請盡快修改密碼，以確保帳號安全</translation>
    </message>
    <message>
        <source>If it is your own operation, please ignore this notification</source>
        <translation>如果是您本人操作，請忽略此通知</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
</context>
<context>
    <name>CRDesktopTip</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>Jq YBEX</source>
        <translation>Jq YBEX</translation>
    </message>
    <message>
        <source>TextLabel</source>
        <translation>文字</translation>
    </message>
</context>
<context>
    <name>CVerifyButton</name>
    <message>
        <source>Send</source>
        <translation>發送</translation>
    </message>
    <message>
        <source>Mobile phone and Enterprise ID cannot be empty!</source>
        <translation>手機號和企業號不能為空！</translation>
    </message>
    <message>
        <source>Resend</source>
        <translation>重新發送</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E013 Failed To Get the SMS Verification Code. Please Try Agai</source>
        <translation>連線失敗！錯誤碼：E013 獲取簡訊驗證碼失敗，請重試</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E006 Internal Server Error</source>
        <translation>連線失敗！錯誤碼：E006 伺服器內部錯誤</translation>
    </message>
</context>
<context>
    <name>CVerifyCode</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>Verification Code</source>
        <translation>驗證碼</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Orvane Cloud Verifier</source>
        <translation>Orvane 雲驗證器</translation>
    </message>
    <message>
        <source>SMS Verification Code</source>
        <translation>簡訊驗證碼</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;SMS verification code has been sent&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;簡訊驗證碼已發送&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
</context>
<context>
    <name>ConnectButton</name>
    <message>
        <source> cannot be empty!</source>
        <translation>不能為空！</translation>
    </message>
    <message>
        <source> and </source>
        <translation>和</translation>
    </message>
    <message>
        <source>,</source>
        <translation>、</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E012 Incorrect SMS Verification Code. Please Try Again</source>
        <translation>連線失敗！錯誤碼：E012 簡訊驗證碼錯誤，請重試</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E014 Incorrect Cellphone</source>
        <translation>連線失敗！錯誤碼：E014 手機號錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E006 Internal Server Error</source>
        <translation>連線失敗！錯誤碼：E006 伺服器內部錯誤</translation>
    </message>
</context>
<context>
    <name>Connecting</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
</context>
<context>
    <name>ItemEditor</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
</context>
<context>
    <name>MyLineEdit</name>
    <message>
        <source>&amp;Paste</source>
        <translation>貼上(&amp;P)</translation>
    </message>
</context>
<context>
    <name>UploadStatus</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>Sending the log to the log server…</source>
        <translation>正在將日誌傳送到日誌伺服器…</translation>
    </message>
    <message>
        <source>The log has been sent to the log server.</source>
        <translation>日誌已傳送到日誌伺服器。</translation>
    </message>
    <message>
        <source>The log was not sent: the log server could not be reached.</source>
        <translation>日誌未傳送：無法連線到日誌伺服器。</translation>
    </message>
    <message>
        <source>The log was not sent: the log server answered with error %1.</source>
        <translation>日誌未傳送：伺服器回傳錯誤 %1。</translation>
    </message>
    <message>
        <source>There is no log to send yet.</source>
        <translation>暫無可傳送的日誌。</translation>
    </message>
</context>
<!-- update flow -->
<context>
    <name>CNoUpdate</name>
    <message>
        <source>Checking for updates……</source>
        <translation>正在檢查更新……</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>窗體</translation>
    </message>
    <message>
        <source>You software is up to date!</source>
        <translation>您的軟體已是最新版本！</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>The check for updates could not be made. Please try again later.</source>
        <translation>無法檢查更新，請稍後再試。</translation>
    </message>
</context>
<context>
    <name>CUpdateTip</name>
    <message>
        <source>Form</source>
        <translation>窗體</translation>
    </message>
    <message>
        <source>A new version of YBEX is available!</source>
        <translation>YBEX 有新版本可用！</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>立即更新</translation>
    </message>
</context>
<context>
    <name>CUpdateProgress</name>
    <message>
        <source>      Installing the new version of YBEX. The program closes once it is installed……</source>
        <translation>      正在安裝 YBEX 新版本，安裝完成後程式將關閉……</translation>
    </message>
    <message>
        <source>The new version of YBEX is installed. The program closes now: please start it again.</source>
        <translation>YBEX 新版本已安裝，程式現在關閉，請重新啟動。</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>窗體</translation>
    </message>
    <message>
        <source>New Version</source>
        <translation>新版本</translation>
    </message>
    <message>
        <source>      A new version of YBEX is available，software updating，please wait……</source>
        <translation>      YBEX 有新版本可用，軟體更新中，請稍候……</translation>
    </message>
    <message>
        <source>0%</source>
        <translation>0%</translation>
    </message>
    <message>
        <source>      The program exits once the installation has ended, in %1 s at most……</source>
        <translation>      程式將在安裝結束後退出，最多還需 %1 秒……</translation>
    </message>
</context>
<context>
    <name>UpdateFailureTexts</name>
    <message>
        <source>Update failed: the disk has no room for the update. Please free some space and try again.</source>
        <translation>更新失敗：磁碟空間不足，無法儲存更新。請釋放一些磁碟空間後再試。</translation>
    </message>
    <message>
        <source>Update refused: the update host named a download address this client does not accept. Trying again cannot help: please tell your administrator.</source>
        <translation>更新被拒絕：更新伺服器給出的下載位址不被本用戶端接受。重試無濟於事，請告知管理員。</translation>
    </message>
    <message>
        <source>Update refused: the package that arrived is not the one the update host announced. Trying again cannot help: please tell your administrator.</source>
        <translation>更新被拒絕：收到的安裝包與更新伺服器公佈的不符。重試無濟於事，請告知管理員。</translation>
    </message>
    <message>
        <source>Update failed, please try again later.</source>
        <translation>更新失敗，請稍後再試。</translation>
    </message>
    <message>
        <source>The download stopped: nothing arrived for 30 seconds. Please try again later.</source>
        <translation>下載已中斷：30 秒內沒有收到任何資料，請稍後再試。</translation>
    </message>
    <message>
        <source>The download took too long and was stopped. Please try again later.</source>
        <translation>下載耗時過長，已停止，請稍後再試。</translation>
    </message>
    <message>
        <source>Update not installed: this system gives the installer neither a PID namespace nor a cgroup of its own, so what the package&apos;s scripts start could not be ended with it.</source>
        <translation>更新未安裝：此系統既不允許安裝程式使用獨立的 PID 命名空間，也不允許使用獨立的 cgroup，因此套件腳本啟動的程序無法隨安裝一同結束。</translation>
    </message>
    <message>
        <source>Update incomplete: %1 is half-installed. Repair it with:</source>
        <translation>更新未完成：%1 未完整安裝。請執行以下命令修復：</translation>
    </message>
</context>
<context>
    <name>LoginWin</name>
    <message>
        <source>LoginWin</source>
        <translation>LoginWin</translation>
    </message>
    <message>
        <source>Hello, </source>
        <translation>您好，</translation>
    </message>
    <message>
        <source>Enterprise ID</source>
        <translation>企業號</translation>
    </message>
    <message>
        <source>Enter your enterprise ID</source>
        <translation>請輸入企業號</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>使用者名</translation>
    </message>
    <message>
        <source>Enter your username</source>
        <translation>請輸入使用者名</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密碼</translation>
    </message>
    <message>
        <source>Enter your password</source>
        <translation>請輸入密碼</translation>
    </message>
    <message>
        <source>Remember Me</source>
        <translation>記住我</translation>
    </message>
    <message>
        <source>Password login</source>
        <translation>密碼登入</translation>
    </message>
    <message>
        <source>Mobile phone</source>
        <translation>手機號</translation>
    </message>
    <message>
        <source>Enter your mobile phone number</source>
        <translation>請輸入手機號</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>驗證碼</translation>
    </message>
    <message>
        <source>Enter your identifying code</source>
        <translation>請輸入驗證碼</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>發送</translation>
    </message>
    <message>
        <source>SMS verification code login</source>
        <translation>簡訊驗證碼登入</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>連接</translation>
    </message>
    <message>
        <source>Connection Time</source>
        <translation>連接時間</translation>
    </message>
    <message>
        <source>Working Duration</source>
        <translation>工作時長</translation>
    </message>
    <message>
        <source>H</source>
        <translation>時</translation>
    </message>
    <message>
        <source>M</source>
        <translation>分</translation>
    </message>
    <message>
        <source>MFA</source>
        <translation>多因素認證</translation>
    </message>
    <message>
        <source>Application Acceleration</source>
        <translation>應用加速</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>斷開連接</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>About Jq YBEX</source>
        <translation>關於我們</translation>
    </message>
    <message>
        <source>Log Server</source>
        <translation>日誌上傳</translation>
    </message>
    <message>
        <source>Jq YBEX</source>
        <translation>Jq YBEX</translation>
    </message>
    <message>
        <source>Current Version:</source>
        <translation>當前版本：</translation>
    </message>
    <message>
        <source>Check for Updates</source>
        <translation>檢查更新</translation>
    </message>
    <message>
        <source>Secure access from anywhere.</source>
        <translation>隨時隨地，安全存取您的企業。</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>設定</translation>
    </message>
    <message>
        <source>Transport Protocol:</source>
        <translation>傳輸協定：</translation>
    </message>
    <message>
        <source>TCP</source>
        <translation>TCP</translation>
    </message>
    <message>
        <source>UDP</source>
        <translation>UDP</translation>
    </message>
    <message>
        <source>IP_Route：</source>
        <translation>路由規則：</translation>
    </message>
    <message>
        <source>Access_Control：</source>
        <translation>存取控制：</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>語言：</translation>
    </message>
    <message>
        <source>简体中文</source>
        <translation>簡體中文</translation>
    </message>
    <message>
        <source>繁体中文</source>
        <translation>繁體中文</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>顯示</translation>
    </message>
    <message>
        <source>Hiding</source>
        <translation>隱藏</translation>
    </message>
    <message>
        <source>Changes will take effect the next time you login YBEX.</source>
        <translation>修改將在下次登入 YBEX 時生效。</translation>
    </message>
    <message>
        <source>IP Route List</source>
        <translation>路由列表</translation>
    </message>
    <message>
        <source>   CIDR</source>
        <translation>   網段</translation>
    </message>
    <message>
        <source>   Next Hop</source>
        <translation>   下一跳</translation>
    </message>
    <message>
        <source>Access Control List</source>
        <translation>存取控制列表</translation>
    </message>
    <message>
        <source>   Protocol</source>
        <translation>   協定</translation>
    </message>
    <message>
        <source>   Port</source>
        <translation>   連接埠</translation>
    </message>
    <message>
        <source>Network Status</source>
        <translation>網路狀態</translation>
    </message>
    <message>
        <source>Latency</source>
        <translation>延遲</translation>
    </message>
    <message>
        <source>Packet Loss Rate</source>
        <translation>丟包率</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E001 Internal Server Error</source>
        <translation>連接失敗！錯誤碼：E001 伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E002 Incorrect Username or Password</source>
        <translation>連接失敗！錯誤碼：E002 使用者名或密碼錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E003 Incorrect Verification Code. Please Try Again</source>
        <translation>連接失敗！錯誤碼：E003 驗證碼錯誤，請重試</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E004 Internal Server Error</source>
        <translation>連接失敗！錯誤碼：E004 伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E005 Internal Server Error</source>
        <translation>連接失敗！錯誤碼：E005 伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E006 Internal Server Error</source>
        <translation>連接失敗！錯誤碼：E006 伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E007 Internal Server Error</source>
        <translation>連接失敗！錯誤碼：E007 伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E007 Unknown Transport Protocol. Please Choose UDP or TCP in the Settings</source>
        <translation>連接失敗！錯誤碼：E007 未知的傳輸協定，請在設定中選擇 UDP 或 TCP</translation>
    </message>
    <message>
        <source>Disconnected: the connection's keys could not be renewed in time. Please Reconnect</source>
        <translation>已斷開：連線的金鑰未能及時更新，請重新連線</translation>
    </message>
    <message>
        <source>Unknown Transport Protocol. Please Choose UDP or TCP in the Settings</source>
        <translation>未知的傳輸協定，請在設定中選擇 UDP 或 TCP</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E008 Internal Server Error</source>
        <translation>連接失敗！錯誤碼：E008 伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E009 Not In the Authentication Area</source>
        <translation>連接失敗！錯誤碼：E009 不在認證區域內</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E010 Account Locked. Please Contact the Administrator</source>
        <translation>連接失敗！錯誤碼：E010 帳號已鎖定，請聯絡管理員</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E011 Account Expired. Please Contact the Administrator</source>
        <translation>連接失敗！錯誤碼：E011 帳號已過期，請聯絡管理員</translation>
    </message>
    <message>
        <source>Va-Zizidero YBEX disconnected</source>
        <translation>Va-Zizidero YBEX 已斷開</translation>
    </message>
    <message>
        <source>The program ends once you have closed the tip about the update at the bottom right of the screen.</source>
        <translation>關閉螢幕右下角關於更新的提示後，程式才會結束。</translation>
    </message>
    <message>
        <source>Internal Server Error</source>
        <translation>伺服器內部錯誤</translation>
    </message>
    <message>
        <source>Incorrect Username or Password</source>
        <translation>使用者名或密碼錯誤</translation>
    </message>
    <message>
        <source>Incorrect Verification Code. Please Try Again</source>
        <translation>驗證碼錯誤，請重試</translation>
    </message>
    <message>
        <source>Not In the Authentication Area</source>
        <translation>不在認證區域內</translation>
    </message>
    <message>
        <source>Account Locked. Please Contact the Administrator</source>
        <translation>帳號已鎖定，請聯絡管理員</translation>
    </message>
    <message>
        <source>Account Expired. Please Contact the Administrator</source>
        <translation>帳號已過期，請聯絡管理員</translation>
    </message>
    <message>
        <source>&amp;Min</source>
        <translation>最小化(&amp;M)</translation>
    </message>
    <message>
        <source>&amp;Max</source>
        <translation>最大化(&amp;X)</translation>
    </message>
    <message>
        <source>&amp;Return </source>
        <translation>還原(&amp;R) </translation>
    </message>
    <message>
        <source>&amp;Exit</source>
        <translation>退出(&amp;E)</translation>
    </message>
    <message>
        <source>Va-Zizidero YBEX</source>
        <translation>Va-Zizidero YBEX</translation>
    </message>
    <message>
        <source>R </source>
        <translation>R </translation>
    </message>
    <message>
        <source>Jq Networks PE</source>
        <translation>Jq Networks PE</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>已連接</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>已斷開</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>重新連接</translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation>已啟用</translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation>未啟用</translation>
    </message>
    <message>
        <source>An SMS code signs in only once. Please send a new code to connect again.</source>
        <translation>簡訊驗證碼只能登入一次，請重新發送驗證碼後再連線。</translation>
    </message>
</context>
<context>
    <name>custom_style_manager</name>
    <message>
        <source>Jq YBEX</source>
        <translation>Jq YBEX</translation>
    </message>
    <message>
        <source>Welcome to Jq YBEX!</source>
        <translation>歡迎使用 Jq YBEX！</translation>
    </message>
    <message>
        <source>Welcome to MRBCN YBEX!</source>
        <translation>歡迎使用 MRBCN YBEX！</translation>
    </message>
</context>
</TS>
