<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CInfoList</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>Network Status</source>
        <translation>网络状态</translation>
    </message>
    <message>
        <source>IP Route</source>
        <translation>路由规则</translation>
    </message>
    <message>
        <source>Access Control</source>
        <translation>访问控制规则</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>About Jq YBEX</source>
        <translation>关于我们</translation>
    </message>
</context>
<context>
    <name>CLocation</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>Jq Security Notification</source>
        <translation>Jq 安全通知</translation>
    </message>
    <message>
        <source>Your account login location has changed</source>
        <translation>您的账号登录位置已变更</translation>
    </message>
    <message>
        <source>Last Login Time:</source>
        <translation>上次登录时间：</translation>
    </message>
    <message>
        <source>2022/05/16 10:30</source>
        <translation>2022/05/16 10:30</translation>
    </message>
    <message>
        <source>Last Login Terminal Device:</source>
        <translation>上次登录终端设备：</translation>
    </message>
    <message>
        <source>Windows 10 professional</source>
        <translation>Windows 10 专业版</translation>
    </message>
    <message>
        <source>Last Reference Location:</source>
        <translation>上次参考位置：</translation>
    </message>
    <message>
        <source>Bosnia and Herzegovina</source>
        <translation>波斯尼亚和黑塞哥维那</translation>
    </message>
    <message>
        <source>If you did not log in at the above time, please change your password as soon as possible to ensure account security</source>
        <translation>如果您在上述时间没有登录，请尽快修改密码，以确保账号安全</translation>
    </message>
    <message>
        <source>If it is your own operation, please ignore this notification</source>
        <translation>如果是您本人操作，请忽略此通知</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
</context>
<context>
    <name>CRDesktopTip</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>Jq YBEX</source>
        <translation>Jq YBEX</translation>
    </message>
    <message>
        <source>TextLabel</source>
        <translation>文本</translation>
    </message>
</context>
<context>
    <name>CVerifyButton</name>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Mobile phone and Enterprise ID cannot be empty!</source>
        <translation>手机号和企业号不能为空！</translation>
    </message>
    <message>
        <source>Resend</source>
        <translation>重新发送</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E013 Failed To Get the SMS Verification Code. Please Try Agai</source>
        <translation>连接失败！错误码：E013 获取短信验证码失败，请重试</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E006 Internal Server Error</source>
        <translation>连接失败！错误码：E006 服务器内部错误</translation>
    </message>
</context>
<context>
    <name>CVerifyCode</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>Verification Code</source>
        <translation>验证码</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Orvane Cloud Verifier</source>
        <translation>Orvane 云验证器</translation>
    </message>
    <message>
        <source>SMS Verification Code</source>
        <translation>短信验证码</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;SMS verification code has been sent&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;短信验证码已发送&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
</context>
<context>
    <name>ConnectButton</name>
    <message>
        <source> cannot be empty!</source>
        <translation>不能为空！</translation>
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
        <translation>连接失败！错误码：E012 短信验证码错误，请重试</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E014 Incorrect Cellphone</source>
        <translation>连接失败！错误码：E014 手机号错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E006 Internal Server Error</source>
        <translation>连接失败！错误码：E006 服务器内部错误</translation>
    </message>
</context>
<context>
    <name>Connecting</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
</context>
<context>
    <name>ItemEditor</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
</context>
<context>
    <name>MyLineEdit</name>
    <message>
        <source>&amp;Paste</source>
        <translation>粘贴(&amp;P)</translation>
    </message>
</context>
<context>
    <name>UploadStatus</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>Sending the log to the log server…</source>
        <translation>正在将日志发送到日志服务器…</translation>
    </message>
    <message>
        <source>The log has been sent to the log server.</source>
        <translation>日志已发送到日志服务器。</translation>
    </message>
    <message>
        <source>The log was not sent: the log server could not be reached.</source>
        <translation>日志未发送：无法连接到日志服务器。</translation>
    </message>
    <message>
        <source>The log was not sent: the log server answered with error %1.</source>
        <translation>日志未发送：服务器返回错误 %1。</translation>
    </message>
    <message>
        <source>There is no log to send yet.</source>
        <translation>暂无可发送的日志。</translation>
    </message>
</context>
<!-- update flow -->
<context>
    <name>CNoUpdate</name>
    <message>
        <source>Checking for updates……</source>
        <translation>正在检查更新……</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>You software is up to date!</source>
        <translation>您的软件已是最新版本！</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>The check for updates could not be made. Please try again later.</source>
        <translation>无法检查更新，请稍后再试。</translation>
    </message>
</context>
<context>
    <name>CUpdateTip</name>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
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
        <translation>      正在安装 YBEX 新版本，安装完成后程序将关闭……</translation>
    </message>
    <message>
        <source>The new version of YBEX is installed. The program closes now: please start it again.</source>
        <translation>YBEX 新版本已安装，程序现在关闭，请重新启动。</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>窗体</translation>
    </message>
    <message>
        <source>New Version</source>
        <translation>新版本</translation>
    </message>
    <message>
        <source>      A new version of YBEX is available，software updating，please wait……</source>
        <translation>      YBEX 有新版本可用，软件更新中，请稍候……</translation>
    </message>
    <message>
        <source>0%</source>
        <translation>0%</translation>
    </message>
    <message>
        <source>      The program exits once the installation has ended, in %1 s at most……</source>
        <translation>      程序将在安装结束后退出，最多还需 %1 秒……</translation>
    </message>
</context>
<context>
    <name>UpdateFailureTexts</name>
    <message>
        <source>Update failed: the disk has no room for the update. Please free some space and try again.</source>
        <translation>更新失败：磁盘空间不足，无法保存更新。请释放一些磁盘空间后再试。</translation>
    </message>
    <message>
        <source>Update refused: the update host named a download address this client does not accept. Trying again cannot help: please tell your administrator.</source>
        <translation>更新被拒绝：更新服务器给出的下载地址不被本客户端接受。重试无济于事，请告知管理员。</translation>
    </message>
    <message>
        <source>Update refused: the package that arrived is not the one the update host announced. Trying again cannot help: please tell your administrator.</source>
        <translation>更新被拒绝：收到的安装包与更新服务器公布的不符。重试无济于事，请告知管理员。</translation>
    </message>
    <message>
        <source>Update failed, please try again later.</source>
        <translation>更新失败，请稍后再试。</translation>
    </message>
    <message>
        <source>The download stopped: nothing arrived for 30 seconds. Please try again later.</source>
        <translation>下载已中断：30 秒内没有收到任何数据，请稍后再试。</translation>
    </message>
    <message>
        <source>The download took too long and was stopped. Please try again later.</source>
        <translation>下载耗时过长，已停止，请稍后再试。</translation>
    </message>
    <message>
        <source>Update not installed: this system gives the installer neither a PID namespace nor a cgroup of its own, so what the package&apos;s scripts start could not be ended with it.</source>
        <translation>更新未安装：此系统既不允许安装程序使用独立的 PID 命名空间，也不允许使用独立的 cgroup，因此软件包脚本启动的进程无法随安装一同结束。</translation>
    </message>
    <message>
        <source>Update incomplete: %1 is half-installed. Repair it with:</source>
        <translation>更新未完成：%1 未完整安装。请运行以下命令修复：</translation>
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
        <translation>企业号</translation>
    </message>
    <message>
        <source>Enter your enterprise ID</source>
        <translation>请输入企业号</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Enter your username</source>
        <translation>请输入用户名</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Enter your password</source>
        <translation>请输入密码</translation>
    </message>
    <message>
        <source>Remember Me</source>
        <translation>记住我</translation>
    </message>
    <message>
        <source>Password login</source>
        <translation>密码登录</translation>
    </message>
    <message>
        <source>Mobile phone</source>
        <translation>手机号</translation>
    </message>
    <message>
        <source>Enter your mobile phone number</source>
        <translation>请输入手机号</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>验证码</translation>
    </message>
    <message>
        <source>Enter your identifying code</source>
        <translation>请输入验证码</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>SMS verification code login</source>
        <translation>短信验证码登录</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Connection Time</source>
        <translation>连接时间</translation>
    </message>
    <message>
        <source>Working Duration</source>
        <translation>工作时长</translation>
    </message>
    <message>
        <source>H</source>
        <translation>时</translation>
    </message>
    <message>
        <source>M</source>
        <translation>分</translation>
    </message>
    <message>
        <source>MFA</source>
        <translation>多因素认证</translation>
    </message>
    <message>
        <source>Application Acceleration</source>
        <translation>应用加速</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>断开连接</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>About Jq YBEX</source>
        <translation>关于我们</translation>
    </message>
    <message>
        <source>Log Server</source>
        <translation>日志上传</translation>
    </message>
    <message>
        <source>Jq YBEX</source>
        <translation>Jq YBEX</translation>
    </message>
    <message>
        <source>Current Version:</source>
        <translation>当前版本：</translation>
    </message>
    <message>
        <source>Check for Updates</source>
        <translation>检查更新</translation>
    </message>
    <message>
        <source>Secure access from anywhere.</source>
        <translation>随时随地，安全访问您的企业。</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Transport Protocol:</source>
        <translation>传输协议：</translation>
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
        <translation>路由规则：</translation>
    </message>
    <message>
        <source>Access_Control：</source>
        <translation>访问控制：</translation>
    </message>
    <message>
        <source>Language:</source>
        <translation>语言：</translation>
    </message>
    <message>
        <source>简体中文</source>
        <translation>简体中文</translation>
    </message>
    <message>
        <source>繁体中文</source>
        <translation>繁体中文</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>显示</translation>
    </message>
    <message>
        <source>Hiding</source>
        <translation>隐藏</translation>
    </message>
    <message>
        <source>Changes will take effect the next time you login YBEX.</source>
        <translation>修改将在下次登录 YBEX 时生效。</translation>
    </message>
    <message>
        <source>IP Route List</source>
        <translation>路由列表</translation>
    </message>
    <message>
        <source>   CIDR</source>
        <translation>   网段</translation>
    </message>
    <message>
        <source>   Next Hop</source>
        <translation>   下一跳</translation>
    </message>
    <message>
        <source>Access Control List</source>
        <translation>访问控制列表</translation>
    </message>
    <message>
        <source>   Protocol</source>
        <translation>   协议</translation>
    </message>
    <message>
        <source>   Port</source>
        <translation>   端口</translation>
    </message>
    <message>
        <source>Network Status</source>
        <translation>网络状态</translation>
    </message>
    <message>
        <source>Latency</source>
        <translation>延迟</translation>
    </message>
    <message>
        <source>Packet Loss Rate</source>
        <translation>丢包率</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E001 Internal Server Error</source>
        <translation>连接失败！错误码：E001 服务器内部错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E002 Incorrect Username or Password</source>
        <translation>连接失败！错误码：E002 用户名或密码错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E003 Incorrect Verification Code. Please Try Again</source>
        <translation>连接失败！错误码：E003 验证码错误，请重试</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E004 Internal Server Error</source>
        <translation>连接失败！错误码：E004 服务器内部错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E005 Internal Server Error</source>
        <translation>连接失败！错误码：E005 服务器内部错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E006 Internal Server Error</source>
        <translation>连接失败！错误码：E006 服务器内部错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E007 Internal Server Error</source>
        <translation>连接失败！错误码：E007 服务器内部错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E007 Unknown Transport Protocol. Please Choose UDP or TCP in the Settings</source>
        <translation>连接失败！错误码：E007 未知的传输协议，请在设置中选择 UDP 或 TCP</translation>
    </message>
    <message>
        <source>Disconnected: the connection's keys could not be renewed in time. Please Reconnect</source>
        <translation>已断开：连接的密钥未能及时更新，请重新连接</translation>
    </message>
    <message>
        <source>Unknown Transport Protocol. Please Choose UDP or TCP in the Settings</source>
        <translation>未知的传输协议，请在设置中选择 UDP 或 TCP</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E008 Internal Server Error</source>
        <translation>连接失败！错误码：E008 服务器内部错误</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E009 Not In the Authentication Area</source>
        <translation>连接失败！错误码：E009 不在认证区域内</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E010 Account Locked. Please Contact the Administrator</source>
        <translation>连接失败！错误码：E010 账号已锁定，请联系管理员</translation>
    </message>
    <message>
        <source>Connection Failed! Error Code: E011 Account Expired. Please Contact the Administrator</source>
        <translation>连接失败！错误码：E011 账号已过期，请联系管理员</translation>
    </message>
    <message>
        <source>Va-Zizidero YBEX disconnected</source>
        <translation>Va-Zizidero YBEX 已断开</translation>
    </message>
    <message>
        <source>The program ends once you have closed the tip about the update at the bottom right of the screen.</source>
        <translation>关闭屏幕右下角关于更新的提示后，程序才会退出。</translation>
    </message>
    <message>
        <source>Internal Server Error</source>
        <translation>服务器内部错误</translation>
    </message>
    <message>
        <source>Incorrect Username or Password</source>
        <translation>用户名或密码错误</translation>
    </message>
    <message>
        <source>Incorrect Verification Code. Please Try Again</source>
        <translation>验证码错误，请重试</translation>
    </message>
    <message>
        <source>Not In the Authentication Area</source>
        <translation>不在认证区域内</translation>
    </message>
    <message>
        <source>Account Locked. Please Contact the Administrator</source>
        <translation>账号已锁定，请联系管理员</translation>
    </message>
    <message>
        <source>Account Expired. Please Contact the Administrator</source>
        <translation>账号已过期，请联系管理员</translation>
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
        <translation>还原(&amp;R) </translation>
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
        <translation>已连接</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>已断开</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>重新连接</translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation>已启用</translation>
    </message>
    <message>
        <source>Disabled</source>
        <translation>未启用</translation>
    </message>
    <message>
        <source>An SMS code signs in only once. Please send a new code to connect again.</source>
        <translation>短信验证码只能登录一次，请重新发送验证码后再连接。</translation>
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
        <translation>欢迎使用 Jq YBEX！</translation>
    </message>
    <message>
        <source>Welcome to MRBCN YBEX!</source>
        <translation>欢迎使用 MRBCN YBEX！</translation>
    </message>
</context>
</TS>
