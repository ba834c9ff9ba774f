<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AppController</name>
    <message>
        <source>password required</source>
        <translation>请输入口令</translation>
    </message>
    <message>
        <source>please wait</source>
        <translation>请稍候</translation>
    </message>
    <message>
        <source>wrong password</source>
        <translation>口令错误</translation>
    </message>
    <message>
        <source>please confirm you saved the passphrase</source>
        <translation>请确认你已保存助记词</translation>
    </message>
    <message>
        <source>no passphrase generated</source>
        <translation>尚未生成助记词</translation>
    </message>
    <message>
        <source>username required</source>
        <translation>请输入用户名</translation>
    </message>
    <message>
        <source>passphrase required</source>
        <translation>请输入助记词</translation>
    </message>
    <message>
        <source>start over from the welcome page</source>
        <translation>请从欢迎页重新开始</translation>
    </message>
    <message>
        <source>password must be at least 8 characters</source>
        <translation>口令至少需要 8 个字符</translation>
    </message>
    <message>
        <source>passwords do not match</source>
        <translation>两次输入的口令不一致</translation>
    </message>
    <message>
        <source>Copied</source>
        <translation>已复制</translation>
    </message>
    <message>
        <source>Image copied</source>
        <translation>图片已复制</translation>
    </message>
    <message>
        <source>Cannot read the image</source>
        <translation>无法读取图片</translation>
    </message>
    <message>
        <source>not found</source>
        <translation>未找到</translation>
    </message>
    <message>
        <source>network error</source>
        <translation>网络错误</translation>
    </message>
    <message>
        <source>identity mismatch</source>
        <translation>身份不匹配</translation>
    </message>
    <message>
        <source>username taken</source>
        <translation>用户名已被占用</translation>
    </message>
    <message>
        <source>rate limited, try again later</source>
        <translation>请求过于频繁，请稍后再试</translation>
    </message>
    <message>
        <source>wrong passphrase</source>
        <translation>助记词错误</translation>
    </message>
    <message>
        <source>error %1</source>
        <translation>错误 %1</translation>
    </message>
    <message>
        <source>The server certificate or identity has changed; the connection is blocked. If the server really changed its certificate, permanently sign out and choose the server again.</source>
        <translation>服务器证书或身份已更改，连接已被阻止。如果服务器确实更换了证书，请永久退出账号并重新选择服务器。</translation>
    </message>
    <message>
        <source>A new device (%1) was added to your account. If this was not you, your identity passphrase is compromised: remove the device under Devices and reset your account. Device code: %2</source>
        <translation>你的账号新增了一台设备（%1）。如果这不是你本人操作，说明你的身份助记词已泄露：请在“设备”中移除该设备并重置账号。设备码：%2</translation>
    </message>
    <message>
        <source>%1 added a new device (%2); your messages to them now also go to it. If unexpected, compare the device code with them: %3</source>
        <translation>%1 新增了一台设备（%2）；你发给对方的消息现在也会发送到这台设备。如有疑问，请与对方核对设备码：%3</translation>
    </message>
    <message>
        <source>server address required</source>
        <translation>请输入服务器地址</translation>
    </message>
    <message>
        <source>Enter your current unlock password</source>
        <translation>请输入当前解锁口令</translation>
    </message>
    <message>
        <source>The new password must be at least 8 characters</source>
        <translation>新口令至少需要 8 个字符</translation>
    </message>
    <message>
        <source>The new passwords do not match</source>
        <translation>两次输入的新口令不一致</translation>
    </message>
    <message>
        <source>Please wait</source>
        <translation>请稍候</translation>
    </message>
    <message>
        <source>Unlock password updated</source>
        <translation>解锁口令已更新</translation>
    </message>
    <message numerus="yes">
        <source>Wrong password, %n attempt(s) left</source>
        <translation>
            <numerusform>口令错误，还剩 %n 次机会</numerusform>
        </translation>
    </message>
    <message>
        <source>My identity code</source>
        <translation>我的身份码</translation>
    </message>
    <message>
        <source>This device</source>
        <translation>本设备</translation>
    </message>
    <message>
        <source>Device code</source>
        <translation>设备码</translation>
    </message>
    <message>
        <source>Verified</source>
        <translation>已验证</translation>
    </message>
    <message>
        <source>Not verified</source>
        <translation>未验证</translation>
    </message>
    <message>
        <source>Saved</source>
        <translation>已保存</translation>
    </message>
    <message>
        <source>History access approved for one hour</source>
        <translation>已允许读取历史记录一小时</translation>
    </message>
    <message>
        <source>group name required</source>
        <translation>请输入群组名称</translation>
    </message>
    <message>
        <source>Only files on this computer can be sent</source>
        <translation>只能发送本机上的文件</translation>
    </message>
    <message>
        <source>Files larger than 20 MB cannot be sent</source>
        <translation>无法发送大于 20 MB 的文件</translation>
    </message>
    <message>
        <source>Cannot read %1</source>
        <translation>无法读取 %1</translation>
    </message>
    <message>
        <source>The file is empty</source>
        <translation>文件为空</translation>
    </message>
    <message>
        <source>Attachments can only be saved to a file on this computer</source>
        <translation>附件只能保存到本机上的文件</translation>
    </message>
    <message>
        <source>Saved to %1</source>
        <translation>已保存到 %1</translation>
    </message>
    <message>
        <source>Cannot write %1</source>
        <translation>无法写入 %1</translation>
    </message>
    <message>
        <source>invalid argument: at most 50 members</source>
        <translation>参数无效：群组最多 50 位成员</translation>
    </message>
    <message>
        <source>invalid argument: group name must be 1..64 characters</source>
        <translation>参数无效：群组名称须为 1 到 64 个字符</translation>
    </message>
    <message>
        <source>invalid argument: text must be 1..16KiB of UTF-8</source>
        <translation>参数无效：文本须为 1 字节到 16KiB 的 UTF-8</translation>
    </message>
    <message>
        <source>forbidden: verify recipient identity before sending</source>
        <translation>不允许：发送前请先验证对方身份</translation>
    </message>
    <message>
        <source>empty query</source>
        <translation>搜索内容为空</translation>
    </message>
    <message>
        <source>port must be 1-65535</source>
        <translation>端口须为 1-65535</translation>
    </message>
    <message>
        <source>identity: invalid username</source>
        <translation>身份：用户名无效</translation>
    </message>
    <message>
        <source>identity: invalid passphrase</source>
        <translation>身份：助记词无效</translation>
    </message>
    <message>
        <source>vault: password too short</source>
        <translation>口令太短</translation>
    </message>
    <message>
        <source>transport: invalid server address</source>
        <translation>服务器地址无效</translation>
    </message>
    <message>
        <source>secure storage unavailable</source>
        <translation>安全存储不可用</translation>
    </message>
    <message>
        <source>app is locked</source>
        <translation>应用已锁定</translation>
    </message>
    <message>
        <source>core closed</source>
        <translation>核心已关闭</translation>
    </message>
    <message>
        <source>not set up</source>
        <translation>尚未设置</translation>
    </message>
    <message>
        <source>this device is already set up</source>
        <translation>此设备已设置</translation>
    </message>
    <message>
        <source>choose a server first</source>
        <translation>请先选择服务器</translation>
    </message>
    <message>
        <source>no server configured</source>
        <translation>未配置服务器</translation>
    </message>
    <message>
        <source>username checks require onboarding and a configured server</source>
        <translation>只有在设置账号期间且已配置服务器时才能检查用户名</translation>
    </message>
    <message>
        <source>lock the app before resetting the account</source>
        <translation>重置账号前请先锁定应用</translation>
    </message>
    <message>
        <source>no server configured on this device; permanently sign out and choose a server</source>
        <translation>此设备未配置服务器；请永久退出并选择服务器</translation>
    </message>
    <message>
        <source>local data missing on this device; permanently sign out and log in again</source>
        <translation>此设备上的本地数据已丢失；请永久退出并重新登录</translation>
    </message>
    <message>
        <source>previous device could not be removed; please remove it from the device list</source>
        <translation>无法移除之前的设备；请在设备列表中移除它</translation>
    </message>
    <message>
        <source>This computer&apos;s clock differs from the server&apos;s by more than a few minutes, so the server refuses the connection. Set the right date, time and time zone; the app then connects by itself.</source>
        <translation>此电脑的时钟与服务器的时钟相差超过几分钟，服务器因此拒绝连接。请设置正确的日期、时间和时区，之后应用会自动连接。</translation>
    </message>
    <message>
        <source>unauthorized call participant ignored</source>
        <translation>已忽略未经授权的通话参与者</translation>
    </message>
    <message>
        <source>proxy mode needs ICE-TCP on the SFU</source>
        <translation>代理模式需要 SFU 支持 ICE-TCP</translation>
    </message>
    <message>
        <source>Save as</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>Wrong password. One attempt left: one more wrong password erases this device&apos;s messages.</source>
        <translation>口令错误。仅剩 1 次机会：再输错一次口令，将清除此设备上的消息。</translation>
    </message>
</context>
<context>
    <name>AppDialog</name>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>AvatarCropDialog</name>
    <message>
        <source>Edit photo</source>
        <translation>编辑头像</translation>
    </message>
    <message>
        <source>Cannot read the image</source>
        <translation>无法读取图片</translation>
    </message>
    <message>
        <source>Zoom out</source>
        <translation>缩小</translation>
    </message>
    <message>
        <source>Zoom in</source>
        <translation>放大</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Set photo</source>
        <translation>设为头像</translation>
    </message>
</context>
<context>
    <name>CallOverlay</name>
    <message>
        <source>Ringing</source>
        <translation>响铃中</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>正在连接…</translation>
    </message>
    <message>
        <source>In call</source>
        <translation>通话中</translation>
    </message>
    <message>
        <source>Call ended</source>
        <translation>通话已结束</translation>
    </message>
    <message>
        <source>Incoming group call from</source>
        <translation>群通话来电：</translation>
    </message>
    <message>
        <source>Incoming call from</source>
        <translation>来电：</translation>
    </message>
    <message>
        <source>Accept</source>
        <translation>接听</translation>
    </message>
    <message>
        <source>Decline</source>
        <translation>拒绝</translation>
    </message>
    <message>
        <source>Group call</source>
        <translation>群通话</translation>
    </message>
    <message>
        <source>Call</source>
        <translation>通话</translation>
    </message>
    <message>
        <source>Unmute</source>
        <translation>取消静音</translation>
    </message>
    <message>
        <source>Mute</source>
        <translation>静音</translation>
    </message>
    <message>
        <source>Hang up</source>
        <translation>挂断</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>ChatPane</name>
    <message>
        <source>online</source>
        <translation>在线</translation>
    </message>
    <message>
        <source>last seen recently</source>
        <translation>最近在线</translation>
    </message>
    <message>
        <source>last seen within a week</source>
        <translation>一周内在线</translation>
    </message>
    <message>
        <source>last seen a long time ago</source>
        <translation>很久以前在线</translation>
    </message>
    <message>
        <source>end-to-end encrypted</source>
        <translation>端到端加密</translation>
    </message>
    <message numerus="yes">
        <source>%n member(s)</source>
        <translation>
            <numerusform>%n 位成员</numerusform>
        </translation>
    </message>
    <message>
        <source>Search messages</source>
        <translation>搜索消息</translation>
    </message>
    <message>
        <source>Join call</source>
        <translation>加入通话</translation>
    </message>
    <message>
        <source>Call</source>
        <translation>通话</translation>
    </message>
    <message>
        <source>Group info</source>
        <translation>群组信息</translation>
    </message>
    <message>
        <source>User info</source>
        <translation>用户信息</translation>
    </message>
    <message>
        <source>More</source>
        <translation>更多</translation>
    </message>
    <message numerus="yes">
        <source>%n result(s)</source>
        <translation>
            <numerusform>%n 条结果</numerusform>
        </translation>
    </message>
    <message>
        <source>You are no longer a member of this group.</source>
        <translation>你已不是此群组的成员。</translation>
    </message>
    <message>
        <source>Write a message…</source>
        <translation>输入消息…</translation>
    </message>
    <message>
        <source>Hide info panel</source>
        <translation>隐藏信息面板</translation>
    </message>
    <message>
        <source>Show info panel</source>
        <translation>显示信息面板</translation>
    </message>
    <message>
        <source>Leave group</source>
        <translation>退出群组</translation>
    </message>
    <message>
        <source>Delete chat</source>
        <translation>删除聊天</translation>
    </message>
    <message>
        <source>Copy text</source>
        <translation>复制文字</translation>
    </message>
    <message>
        <source>Copy image</source>
        <translation>复制图片</translation>
    </message>
    <message>
        <source>Delete message</source>
        <translation>删除消息</translation>
    </message>
    <message>
        <source>Delete message?</source>
        <translation>删除消息？</translation>
    </message>
    <message>
        <source>The message will be deleted for everyone in this group.</source>
        <translation>此消息将为群组中的所有人删除。</translation>
    </message>
    <message>
        <source>The message will be deleted for you and %1.</source>
        <translation>此消息将为你和 %1 删除。</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Leave “%1”?</source>
        <translation>退出“%1”？</translation>
    </message>
    <message>
        <source>You will stop receiving messages from this group. History stays on this device.</source>
        <translation>你将不再收到此群组的消息。聊天记录会保留在此设备上。</translation>
    </message>
    <message>
        <source>Send photo</source>
        <translation>发送图片</translation>
    </message>
    <message>
        <source>Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)</source>
        <translation>图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)</translation>
    </message>
    <message>
        <source>Send file</source>
        <translation>发送文件</translation>
    </message>
</context>
<context>
    <name>ChatSearchBar</name>
    <message>
        <source>Search in this chat</source>
        <translation>在此聊天中搜索</translation>
    </message>
    <message>
        <source>Close search</source>
        <translation>关闭搜索</translation>
    </message>
</context>
<context>
    <name>ChatTitle</name>
    <message>
        <source>Identity code</source>
        <translation>身份码</translation>
    </message>
</context>
<context>
    <name>Composer</name>
    <message>
        <source>Attach</source>
        <translation>附件</translation>
    </message>
    <message>
        <source>Emoji and stickers</source>
        <translation>表情与贴纸</translation>
    </message>
    <message>
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message>
        <source>Record a voice message</source>
        <translation>录制语音消息</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Send voice message</source>
        <translation>发送语音消息</translation>
    </message>
    <message>
        <source>Photo</source>
        <translation>图片</translation>
    </message>
    <message>
        <source>File</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>Recording… click send when done</source>
        <translation>正在录音… 完成后点击发送</translation>
    </message>
</context>
<context>
    <name>ConnTestDialog</name>
    <message>
        <source>Reachable · %1 ms</source>
        <translation>可达 · %1 毫秒</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>Not offered by server</source>
        <translation>服务器未提供</translation>
    </message>
    <message>
        <source>Skipped</source>
        <translation>已跳过</translation>
    </message>
    <message>
        <source>Testing…</source>
        <translation>正在测试…</translation>
    </message>
    <message>
        <source>Connection test</source>
        <translation>连接测试</translation>
    </message>
    <message>
        <source> (via proxy)</source>
        <translation>（经由代理）</translation>
    </message>
    <message>
        <source>Messages (WebSocket)</source>
        <translation>消息（WebSocket）</translation>
    </message>
    <message>
        <source>Voice calls (UDP)</source>
        <translation>语音通话（UDP）</translation>
    </message>
    <message>
        <source>Voice calls (TCP)</source>
        <translation>语音通话（TCP）</translation>
    </message>
    <message>
        <source>Calls work if either UDP or TCP is reachable. If both fail, calls cannot connect, but messages are not affected.</source>
        <translation>UDP 或 TCP 任一可达即可通话。若两者都失败，通话无法接通，但消息不受影响。</translation>
    </message>
    <message>
        <source>Test again</source>
        <translation>重新测试</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>ConversationList</name>
    <message>
        <source>Photo</source>
        <translation>图片</translation>
    </message>
    <message>
        <source>File</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>Voice message</source>
        <translation>语音消息</translation>
    </message>
    <message>
        <source>Sticker</source>
        <translation>贴纸</translation>
    </message>
    <message>
        <source>Unsupported message</source>
        <translation>暂不支持的消息</translation>
    </message>
    <message>
        <source>You: %1</source>
        <translation>我：%1</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>昨天</translation>
    </message>
    <message>
        <source>No chats yet. Use the pencil button to start one.</source>
        <translation>还没有聊天。点击铅笔按钮开始新的聊天。</translation>
    </message>
    <message>
        <source>Delete chat</source>
        <translation>删除聊天</translation>
    </message>
</context>
<context>
    <name>DaySeparator</name>
    <message>
        <source>Today</source>
        <translation>今天</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>昨天</translation>
    </message>
</context>
<context>
    <name>DeleteConvDialog</name>
    <message>
        <source>Delete “%1”?</source>
        <translation>删除“%1”？</translation>
    </message>
    <message>
        <source>The chat and its history will be removed from this device. If you are still in this group, you will also leave it.</source>
        <translation>此聊天及其记录将从此设备中移除。如果你仍在此群组中，也将退出该群组。</translation>
    </message>
    <message>
        <source>The chat and its history will be removed from this device only. New messages will bring it back.</source>
        <translation>此聊天及其记录仅从此设备中移除。收到新消息时它会重新出现。</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
</context>
<context>
    <name>DevicePcmSource</name>
    <message>
        <source>No microphone available</source>
        <translation>没有可用的麦克风</translation>
    </message>
    <message>
        <source>Cannot open the microphone</source>
        <translation>无法打开麦克风</translation>
    </message>
    <message>
        <source>The microphone stopped</source>
        <translation>麦克风已停止工作</translation>
    </message>
    <message>
        <source>Microphone permission denied</source>
        <translation>麦克风权限被拒绝</translation>
    </message>
</context>
<context>
    <name>DevicesPage</name>
    <message>
        <source>Devices</source>
        <translation>设备</translation>
    </message>
    <message>
        <source>Identity passphrase (required to remove a device)</source>
        <translation>身份助记词（移除设备时必填）</translation>
    </message>
    <message>
        <source>This device</source>
        <translation>本设备</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>移除</translation>
    </message>
</context>
<context>
    <name>EmojiPanel</name>
    <message>
        <source>Emoji</source>
        <translation>表情</translation>
    </message>
    <message>
        <source>Stickers</source>
        <translation>贴纸</translation>
    </message>
</context>
<context>
    <name>FatalWindow</name>
    <message>
        <source>%1 cannot start</source>
        <translation>%1 无法启动</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>The core library of tessik could not be loaded: %1 (%2). Reinstall or rebuild tessik.</source>
        <translation>无法加载 tessik 的核心库：%1（%2）。请重新安装或重新构建 tessik。</translation>
    </message>
    <message>
        <source>Invalid configuration (quorl_open code -1).</source>
        <translation>配置无效（quorl_open 代码 -1）。</translation>
    </message>
    <message>
        <source>tessik is already running with this data directory. Close the other window and retry.</source>
        <translation>tessik 已在使用此数据目录运行。请关闭另一个窗口后重试。</translation>
    </message>
    <message>
        <source>Cannot open local data: secure storage unavailable. Unlock your keyring (system keychain) and retry.</source>
        <translation>无法打开本地数据：安全存储不可用。请解锁密钥环（系统钥匙串）后重试。</translation>
    </message>
</context>
<context>
    <name>ImageViewer</name>
    <message>
        <source>Save as</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>InfoPanel</name>
    <message>
        <source>Group info</source>
        <translation>群组信息</translation>
    </message>
    <message>
        <source>User info</source>
        <translation>用户信息</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>End-to-end encrypted chat</source>
        <translation>端到端加密聊天</translation>
    </message>
    <message numerus="yes">
        <source>%n member(s)</source>
        <translation>
            <numerusform>%n 位成员</numerusform>
        </translation>
    </message>
    <message>
        <source>You left this group</source>
        <translation>你已退出此群组</translation>
    </message>
    <message>
        <source>Voice call</source>
        <translation>语音通话</translation>
    </message>
    <message>
        <source>Search messages</source>
        <translation>搜索消息</translation>
    </message>
    <message>
        <source>Members</source>
        <translation>成员</translation>
    </message>
    <message>
        <source>%1 (you)</source>
        <translation>%1（你）</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>移除</translation>
    </message>
    <message>
        <source>Search username</source>
        <translation>搜索用户名</translation>
    </message>
    <message numerus="yes">
        <source>Add %n member(s)</source>
        <translation>
            <numerusform>添加 %n 位成员</numerusform>
        </translation>
    </message>
    <message>
        <source>Add</source>
        <translation>添加</translation>
    </message>
    <message>
        <source>Leave group</source>
        <translation>退出群组</translation>
    </message>
    <message>
        <source>Delete chat</source>
        <translation>删除聊天</translation>
    </message>
</context>
<context>
    <name>LoginPage</name>
    <message>
        <source>Log in</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Enter your username and the 12-word identity passphrase.</source>
        <translation>输入你的用户名和 12 个单词的身份助记词。</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Identity passphrase</source>
        <translation>身份助记词</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>MainDrawer</name>
    <message>
        <source>Connected</source>
        <translation>已连接</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>正在连接…</translation>
    </message>
    <message>
        <source>New chat</source>
        <translation>新建聊天</translation>
    </message>
    <message>
        <source>New group</source>
        <translation>新建群组</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>设备</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Lock</source>
        <translation>锁定</translation>
    </message>
    <message>
        <source>Sign out of this account permanently</source>
        <translation>永久退出此账号</translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation>退出 %1</translation>
    </message>
    <message>
        <source>end-to-end encrypted</source>
        <translation>端到端加密</translation>
    </message>
</context>
<context>
    <name>MainPage</name>
    <message>
        <source>Connected</source>
        <translation>已连接</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>正在连接…</translation>
    </message>
    <message>
        <source>History synced</source>
        <translation>聊天记录已同步</translation>
    </message>
    <message>
        <source>Syncing history %1</source>
        <translation>正在同步聊天记录 %1</translation>
    </message>
    <message>
        <source>Waiting for another device</source>
        <translation>正在等待另一台设备</translation>
    </message>
    <message>
        <source>Menu</source>
        <translation>菜单</translation>
    </message>
    <message>
        <source>Search</source>
        <translation>搜索</translation>
    </message>
    <message>
        <source>Secure platform storage is unavailable; secrets are stored in a local file.</source>
        <translation>系统安全存储不可用；密钥保存在本地文件中。</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>知道了</translation>
    </message>
    <message>
        <source>New chat</source>
        <translation>新建聊天</translation>
    </message>
    <message>
        <source>Select a chat to start messaging</source>
        <translation>选择一个聊天开始发消息</translation>
    </message>
</context>
<context>
    <name>MemberPicker</name>
    <message>
        <source>Remove</source>
        <translation>移除</translation>
    </message>
    <message>
        <source>Already a member</source>
        <translation>已是成员</translation>
    </message>
</context>
<context>
    <name>MessageDelegate</name>
    <message>
        <source>(message could not be decrypted)</source>
        <translation>（消息无法解密）</translation>
    </message>
    <message>
        <source>(this message cannot be shown in this version)</source>
        <translation>（此版本暂时无法显示这条消息）</translation>
    </message>
    <message>
        <source>Send again</source>
        <translation>重新发送</translation>
    </message>
</context>
<context>
    <name>MessageFile</name>
    <message>
        <source>Expired or unavailable</source>
        <translation>已过期或不可用</translation>
    </message>
</context>
<context>
    <name>MessageList</name>
    <message>
        <source>No messages found</source>
        <translation>未找到消息</translation>
    </message>
</context>
<context>
    <name>NewChatPage</name>
    <message>
        <source>New chat</source>
        <translation>新建聊天</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Start chat</source>
        <translation>开始聊天</translation>
    </message>
</context>
<context>
    <name>NewGroupPage</name>
    <message>
        <source>New group</source>
        <translation>新建群组</translation>
    </message>
    <message>
        <source>Group name</source>
        <translation>群组名称</translation>
    </message>
    <message>
        <source>Add members: search username</source>
        <translation>添加成员：搜索用户名</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Create</source>
        <translation>创建</translation>
    </message>
</context>
<context>
    <name>ProxyDialog</name>
    <message>
        <source>Proxy</source>
        <translation>代理</translation>
    </message>
    <message>
        <source>SOCKS5 proxy. Messages and calls go through it; host names are resolved by the proxy.</source>
        <translation>SOCKS5 代理。消息和通话都经由代理传输；主机名由代理解析。</translation>
    </message>
    <message>
        <source>Use SOCKS5 proxy</source>
        <translation>使用 SOCKS5 代理</translation>
    </message>
    <message>
        <source>Proxy host</source>
        <translation>代理主机</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>端口</translation>
    </message>
    <message>
        <source>Username (optional)</source>
        <translation>用户名（可选）</translation>
    </message>
    <message>
        <source>Saved (leave empty to keep)</source>
        <translation>已保存（留空则保持不变）</translation>
    </message>
    <message>
        <source>Password (optional)</source>
        <translation>密码（可选）</translation>
    </message>
    <message>
        <source>Clear saved password</source>
        <translation>清除已保存的密码</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
</context>
<context>
    <name>QuitDialog</name>
    <message>
        <source>Quit %1?</source>
        <translation>退出 %1？</translation>
    </message>
    <message>
        <source>Local data will be locked and the current call will end. You will need your unlock password next time.</source>
        <translation>本地数据将被锁定，当前通话将结束。下次使用时需要输入解锁口令。</translation>
    </message>
    <message>
        <source>Local data will be locked. You will need your unlock password next time.</source>
        <translation>本地数据将被锁定。下次使用时需要输入解锁口令。</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
</context>
<context>
    <name>RegisterPage</name>
    <message>
        <source>Create account</source>
        <translation>创建账号</translation>
    </message>
    <message>
        <source>Your identity passphrase is the only way to log in on a new device. Write it down and keep it safe.</source>
        <translation>身份助记词是在新设备上登录的唯一方式。请抄写下来并妥善保管。</translation>
    </message>
    <message>
        <source>Checking username…</source>
        <translation>正在检查用户名…</translation>
    </message>
    <message>
        <source>Username available</source>
        <translation>用户名可用</translation>
    </message>
    <message>
        <source>Enter a username to check availability</source>
        <translation>输入用户名以检查是否可用</translation>
    </message>
    <message>
        <source>Username</source>
        <translation>用户名</translation>
    </message>
    <message>
        <source>Press random keys on your keyboard until the bar is full. This adds extra randomness to your passphrase.</source>
        <translation>请随意按键盘上的按键，直到进度条填满。这会为你的助记词增加额外的随机性。</translation>
    </message>
    <message>
        <source>%1 / %2</source>
        <translation>%1 / %2</translation>
    </message>
    <message>
        <source>I have saved my passphrase</source>
        <translation>我已保存助记词</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>ResetAccountDialog</name>
    <message>
        <source>Sign out of %1 permanently?</source>
        <translation>永久退出 %1？</translation>
    </message>
    <message>
        <source>All local data on this device, including chat history, will be permanently deleted. You can only restore this account on a device with your identity passphrase. Type your username to confirm.</source>
        <translation>此设备上的所有本地数据（包括聊天记录）将被永久删除。之后只能凭身份助记词在设备上恢复此账号。请输入你的用户名以确认。</translation>
    </message>
    <message>
        <source>Delete and sign out</source>
        <translation>删除并退出</translation>
    </message>
</context>
<context>
    <name>SecurityDialog</name>
    <message>
        <source>Security and history transfer</source>
        <translation>安全与历史迁移</translation>
    </message>
    <message>
        <source>Compare full codes through a trusted channel. A matching username alone does not verify identity.</source>
        <translation>请通过可信渠道核对完整的身份码。仅用户名相同并不能证明身份。</translation>
    </message>
    <message>
        <source>Contact username</source>
        <translation>联系人用户名</translation>
    </message>
    <message>
        <source>Show codes</source>
        <translation>显示身份码</translation>
    </message>
    <message>
        <source>Identity code from the contact</source>
        <translation>联系人提供的身份码</translation>
    </message>
    <message>
        <source>Verify identity</source>
        <translation>验证身份</translation>
    </message>
    <message>
        <source>Only send to verified identities</source>
        <translation>仅向已验证的身份发送</translation>
    </message>
    <message>
        <source>To transfer history, enter the ID and device code shown on your new device. This allows it to read all retained history for one hour.</source>
        <translation>如需迁移历史记录，请输入新设备上显示的设备 ID 和设备码。这将允许新设备在一小时内读取全部保留的历史记录。</translation>
    </message>
    <message>
        <source>New device ID</source>
        <translation>新设备 ID</translation>
    </message>
    <message>
        <source>Device code from the new device</source>
        <translation>新设备的设备码</translation>
    </message>
    <message>
        <source>Approve history transfer</source>
        <translation>允许迁移历史记录</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
</context>
<context>
    <name>ServerPage</name>
    <message>
        <source>Choose server</source>
        <translation>选择服务器</translation>
    </message>
    <message>
        <source>Enter the server as IP:port or domain:port (the port can be omitted for 443). It cannot be changed while an account exists on this device.</source>
        <translation>以 IP:端口 或 域名:端口 的形式输入服务器（端口为 443 时可省略）。此设备上存在账号时无法更改服务器。</translation>
    </message>
    <message>
        <source>IP:port or domain:port, e.g. 203.0.113.5:8443</source>
        <translation>IP:端口 或 域名:端口，例如 203.0.113.5:8443</translation>
    </message>
    <message>
        <source>Proxy: %1:%2</source>
        <translation>代理：%1:%2</translation>
    </message>
    <message>
        <source>Proxy settings</source>
        <translation>代理设置</translation>
    </message>
    <message>
        <source>Test connection</source>
        <translation>测试连接</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>连接</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>ServerTrustDialog</name>
    <message>
        <source>Trust this server?</source>
        <translation>信任此服务器？</translation>
    </message>
    <message>
        <source>Check the certificate fingerprint with the server administrator. After confirming, this certificate is pinned. If it ever changes, the connection is blocked until you permanently sign out.</source>
        <translation>请与服务器管理员核对证书指纹。确认后此证书将被固定。如果证书发生变化，连接将被阻止，直到你永久退出账号。</translation>
    </message>
    <message>
        <source>Trust and continue</source>
        <translation>信任并继续</translation>
    </message>
    <message>
        <source>Server id</source>
        <translation>服务器标识</translation>
    </message>
    <message>
        <source>Certificate SHA-256 fingerprint</source>
        <translation>证书 SHA-256 指纹</translation>
    </message>
    <message>
        <source>The certificate is trusted by the system.</source>
        <translation>系统信任此证书。</translation>
    </message>
    <message>
        <source>The certificate is NOT trusted by the system (for example self-signed). Only continue if the fingerprint matches.</source>
        <translation>系统不信任此证书（例如自签名证书）。请仅在指纹一致时继续。</translation>
    </message>
</context>
<context>
    <name>SetPasswordPage</name>
    <message>
        <source>Set unlock password</source>
        <translation>设置解锁口令</translation>
    </message>
    <message>
        <source>This password unlocks this device. After 3 wrong attempts local data is wiped.</source>
        <translation>此口令用于解锁本设备。连续输错 3 次后本地数据将被清除。</translation>
    </message>
    <message>
        <source>Password (at least 8 characters)</source>
        <translation>口令（至少 8 个字符）</translation>
    </message>
    <message>
        <source>Confirm password</source>
        <translation>确认口令</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message>
        <source>Security and history transfer</source>
        <translation>安全与历史迁移</translation>
    </message>
    <message>
        <source>Change photo</source>
        <translation>更换照片</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>移除</translation>
    </message>
    <message>
        <source>Theme</source>
        <translation>主题</translation>
    </message>
    <message>
        <source>Use Midnight when the system is in dark mode</source>
        <translation>系统为深色模式时使用“午夜暗黑”</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>Privacy</source>
        <translation>隐私</translation>
    </message>
    <message>
        <source>Send read receipts</source>
        <translation>发送已读回执</translation>
    </message>
    <message>
        <source>Show my online status (if off, you can&apos;t see others&apos; either)</source>
        <translation>显示我的在线状态（关闭后你也看不到别人的）</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>服务器</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>地址</translation>
    </message>
    <message>
        <source>Server id</source>
        <translation>服务器标识</translation>
    </message>
    <message>
        <source>Certificate SHA-256 fingerprint</source>
        <translation>证书 SHA-256 指纹</translation>
    </message>
    <message>
        <source>verified by system CA</source>
        <translation>由系统 CA 验证</translation>
    </message>
    <message>
        <source>To use another server, permanently sign out of this account on the unlock page.</source>
        <translation>如需使用其他服务器，请在解锁页面永久退出此账号。</translation>
    </message>
    <message>
        <source>Test connection</source>
        <translation>测试连接</translation>
    </message>
    <message>
        <source>Proxy</source>
        <translation>代理</translation>
    </message>
    <message>
        <source>Not used</source>
        <translation>未使用</translation>
    </message>
    <message>
        <source>Edit</source>
        <translation>编辑</translation>
    </message>
    <message>
        <source>Unlock password</source>
        <translation>解锁口令</translation>
    </message>
    <message>
        <source>A wrong current password counts as a failed unlock attempt: after the third in a row, the data on this device is erased.</source>
        <translation>输错当前口令算作一次解锁失败：连续三次失败后，本设备上的数据将被清除。</translation>
    </message>
    <message>
        <source>Current unlock password</source>
        <translation>当前解锁口令</translation>
    </message>
    <message>
        <source>New password (at least 8 characters)</source>
        <translation>新口令（至少 8 个字符）</translation>
    </message>
    <message>
        <source>Confirm new password</source>
        <translation>确认新口令</translation>
    </message>
    <message>
        <source>Change unlock password</source>
        <translation>修改解锁口令</translation>
    </message>
    <message>
        <source>Choose a photo</source>
        <translation>选择照片</translation>
    </message>
    <message>
        <source>Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)</source>
        <translation>图片 (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)</translation>
    </message>
</context>
<context>
    <name>SheetPage</name>
    <message>
        <source>Back</source>
        <translation>返回</translation>
    </message>
</context>
<context>
    <name>TypingIndicator</name>
    <message>
        <source>typing</source>
        <translation>正在输入</translation>
    </message>
</context>
<context>
    <name>UnlockPage</name>
    <message>
        <source>Enter unlock password</source>
        <translation>输入解锁口令</translation>
    </message>
    <message>
        <source>Unlock password</source>
        <translation>解锁口令</translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation>解锁</translation>
    </message>
    <message>
        <source>remaining: %1</source>
        <translation>剩余次数：%1</translation>
    </message>
    <message>
        <source>Sign out of this account permanently</source>
        <translation>永久退出此账号</translation>
    </message>
    <message>
        <source>Proxy: %1:%2</source>
        <translation>代理：%1:%2</translation>
    </message>
    <message>
        <source>Proxy settings</source>
        <translation>代理设置</translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation>退出 %1</translation>
    </message>
    <message>
        <source>One attempt left: one more wrong password erases this device&apos;s messages.</source>
        <translation>仅剩 1 次机会：再输错一次口令，将清除此设备上的消息。</translation>
    </message>
    <message>
        <source>Preparing search: %1%</source>
        <translation>正在准备搜索：%1%</translation>
    </message>
</context>
<context>
    <name>VoicePlayer</name>
    <message>
        <source>No audio output device</source>
        <translation>没有音频输出设备</translation>
    </message>
    <message>
        <source>Cannot play audio</source>
        <translation>无法播放音频</translation>
    </message>
</context>
<context>
    <name>WelcomePage</name>
    <message>
        <source>End-to-end encrypted chat. The server only relays ciphertext and never holds your keys.</source>
        <translation>端到端加密聊天。服务器只转发密文，从不持有你的密钥。</translation>
    </message>
    <message>
        <source>No server selected</source>
        <translation>未选择服务器</translation>
    </message>
    <message>
        <source>Change server</source>
        <translation>更换服务器</translation>
    </message>
    <message>
        <source>Choose server</source>
        <translation>选择服务器</translation>
    </message>
    <message>
        <source>Create account</source>
        <translation>创建账号</translation>
    </message>
    <message>
        <source>Log in with existing identity</source>
        <translation>使用已有身份登录</translation>
    </message>
</context>
<context>
    <name>WipedPage</name>
    <message>
        <source>Local data deleted</source>
        <translation>本地数据已删除</translation>
    </message>
    <message>
        <source>Local data on this device was deleted after 3 wrong unlock attempts. Log in again with your identity passphrase to restore your account.</source>
        <translation>由于连续 3 次输错解锁口令，此设备上的本地数据已被删除。请使用身份助记词重新登录以恢复账号。</translation>
    </message>
    <message>
        <source>Log in again</source>
        <translation>重新登录</translation>
    </message>
</context>
</TS>
