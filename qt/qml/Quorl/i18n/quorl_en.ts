<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>AppController</name>
    <message>
        <source>password required</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>please wait</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>wrong password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>please confirm you saved the passphrase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no passphrase generated</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>username required</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>passphrase required</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>start over from the welcome page</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>password must be at least 8 characters</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>passwords do not match</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copied</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Image copied</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read the image</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>not found</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>network error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>identity mismatch</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>username taken</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>rate limited, try again later</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>wrong passphrase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>error %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server certificate or identity has changed; the connection is blocked. If the server really changed its certificate, permanently sign out and choose the server again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A new device (%1) was added to your account. If this was not you, your identity passphrase is compromised: remove the device under Devices and reset your account. Device code: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 added a new device (%2); your messages to them now also go to it. If unexpected, compare the device code with them: %3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>server address required</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter your current unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new password must be at least 8 characters</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new passwords do not match</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please wait</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlock password updated</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>Wrong password, %n attempt(s) left</source>
        <translation>
            <numerusform>Wrong password, %n attempt left</numerusform>
            <numerusform>Wrong password, %n attempts left</numerusform>
        </translation>
    </message>
    <message>
        <source>My identity code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Device code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verified</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not verified</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saved</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>History access approved for one hour</source>
        <translation></translation>
    </message>
    <message>
        <source>group name required</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Only files on this computer can be sent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Files larger than 20 MB cannot be sent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The file is empty</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attachments can only be saved to a file on this computer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saved to %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot write %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>invalid argument: at most 50 members</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>invalid argument: group name must be 1..64 characters</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>invalid argument: text must be 1..16KiB of UTF-8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>forbidden: verify recipient identity before sending</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>empty query</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>port must be 1-65535</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>identity: invalid username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>identity: invalid passphrase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>vault: password too short</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>transport: invalid server address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>secure storage unavailable</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>app is locked</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>core closed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>not set up</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>this device is already set up</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>choose a server first</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no server configured</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>username checks require onboarding and a configured server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>lock the app before resetting the account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no server configured on this device; permanently sign out and choose a server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>local data missing on this device; permanently sign out and log in again</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>previous device could not be removed; please remove it from the device list</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This computer&apos;s clock differs from the server&apos;s by more than a few minutes, so the server refuses the connection. Set the right date, time and time zone; the app then connects by itself.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>unauthorized call participant ignored</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>proxy mode needs ICE-TCP on the SFU</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save as</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong password. One attempt left: one more wrong password erases this device&apos;s messages.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AppDialog</name>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AvatarCropDialog</name>
    <message>
        <source>Edit photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read the image</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zoom out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Zoom in</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Set photo</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CallOverlay</name>
    <message>
        <source>Ringing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>In call</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Call ended</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incoming group call from</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Incoming call from</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Accept</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Decline</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Group call</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Call</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unmute</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Mute</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Hang up</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ChatPane</name>
    <message>
        <source>online</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>last seen recently</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>last seen within a week</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>last seen a long time ago</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>end-to-end encrypted</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>%n member(s)</source>
        <translation>
            <numerusform>%n member</numerusform>
            <numerusform>%n members</numerusform>
        </translation>
    </message>
    <message>
        <source>Search messages</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Join call</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Call</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Group info</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>User info</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>More</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>%n result(s)</source>
        <translation>
            <numerusform>%n result</numerusform>
            <numerusform>%n results</numerusform>
        </translation>
    </message>
    <message>
        <source>You are no longer a member of this group.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Write a message…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Hide info panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show info panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Leave group</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy text</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Copy image</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete message?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The message will be deleted for everyone in this group.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The message will be deleted for you and %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Leave “%1”?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You will stop receiving messages from this group. History stays on this device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send file</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ChatSearchBar</name>
    <message>
        <source>Search in this chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close search</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ChatTitle</name>
    <message>
        <source>Identity code</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Composer</name>
    <message>
        <source>Attach</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Emoji and stickers</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Record a voice message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send voice message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Recording… click send when done</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ConnTestDialog</name>
    <message>
        <source>Reachable · %1 ms</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not offered by server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Skipped</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Testing…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> (via proxy)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Messages (WebSocket)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Voice calls (UDP)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Voice calls (TCP)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Calls work if either UDP or TCP is reachable. If both fail, calls cannot connect, but messages are not affected.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Test again</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ConversationList</name>
    <message>
        <source>Photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Voice message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sticker</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No chats yet. Use the pencil button to start one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unsupported message</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DaySeparator</name>
    <message>
        <source>Today</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DeleteConvDialog</name>
    <message>
        <source>Delete “%1”?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The chat and its history will be removed from this device. If you are still in this group, you will also leave it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The chat and its history will be removed from this device only. New messages will bring it back.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DevicePcmSource</name>
    <message>
        <source>No microphone available</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot open the microphone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The microphone stopped</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Microphone permission denied</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DevicesPage</name>
    <message>
        <source>Devices</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Identity passphrase (required to remove a device)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>EmojiPanel</name>
    <message>
        <source>Emoji</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stickers</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FatalWindow</name>
    <message>
        <source>%1 cannot start</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The core library of tessik could not be loaded: %1 (%2). Reinstall or rebuild tessik.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Invalid configuration (quorl_open code -1).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>tessik is already running with this data directory. Close the other window and retry.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot open local data: secure storage unavailable. Unlock your keyring (system keychain) and retry.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ImageViewer</name>
    <message>
        <source>Save as</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>InfoPanel</name>
    <message>
        <source>Group info</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>User info</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>End-to-end encrypted chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>%n member(s)</source>
        <translation>
            <numerusform>%n member</numerusform>
            <numerusform>%n members</numerusform>
        </translation>
    </message>
    <message>
        <source>You left this group</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Voice call</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Search messages</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Members</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 (you)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Search username</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>Add %n member(s)</source>
        <translation>
            <numerusform>Add %n member</numerusform>
            <numerusform>Add %n members</numerusform>
        </translation>
    </message>
    <message>
        <source>Add</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Leave group</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete chat</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>LoginPage</name>
    <message>
        <source>Log in</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter your username and the 12-word identity passphrase.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Identity passphrase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Continue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MainDrawer</name>
    <message>
        <source>Connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New group</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Devices</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Lock</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign out of this account permanently</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>end-to-end encrypted</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MainPage</name>
    <message>
        <source>Connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>History synced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Syncing history %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Waiting for another device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Menu</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Search</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Secure platform storage is unavailable; secrets are stored in a local file.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select a chat to start messaging</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MemberPicker</name>
    <message>
        <source>Remove</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Already a member</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MessageDelegate</name>
    <message>
        <source>(message could not be decrypted)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>(this message cannot be shown in this version)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send again</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MessageFile</name>
    <message>
        <source>Expired or unavailable</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MessageList</name>
    <message>
        <source>No messages found</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>NewChatPage</name>
    <message>
        <source>New chat</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start chat</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>NewGroupPage</name>
    <message>
        <source>New group</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Group name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Add members: search username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ProxyDialog</name>
    <message>
        <source>Proxy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SOCKS5 proxy. Messages and calls go through it; host names are resolved by the proxy.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use SOCKS5 proxy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy host</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Port</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username (optional)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saved (leave empty to keep)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password (optional)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Clear saved password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QuitDialog</name>
    <message>
        <source>Quit %1?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local data will be locked and the current call will end. You will need your unlock password next time.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local data will be locked. You will need your unlock password next time.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quit</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>RegisterPage</name>
    <message>
        <source>Create account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Your identity passphrase is the only way to log in on a new device. Write it down and keep it safe.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Checking username…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username available</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter a username to check availability</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Press random keys on your keyboard until the bar is full. This adds extra randomness to your passphrase.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 / %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>I have saved my passphrase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Continue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ResetAccountDialog</name>
    <message>
        <source>Sign out of %1 permanently?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>All local data on this device, including chat history, will be permanently deleted. You can only restore this account on a device with your identity passphrase. Type your username to confirm.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete and sign out</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SecurityDialog</name>
    <message>
        <source>Security and history transfer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Compare full codes through a trusted channel. A matching username alone does not verify identity.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Contact username</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show codes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Identity code from the contact</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Verify identity</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Only send to verified identities</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To transfer history, enter the ID and device code shown on your new device. This allows it to read all retained history for one hour.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New device ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Device code from the new device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Approve history transfer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Close</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ServerPage</name>
    <message>
        <source>Choose server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the server as IP:port or domain:port (the port can be omitted for 443). It cannot be changed while an account exists on this device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IP:port or domain:port, e.g. 203.0.113.5:8443</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy: %1:%2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Test connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ServerTrustDialog</name>
    <message>
        <source>Trust this server?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check the certificate fingerprint with the server administrator. After confirming, this certificate is pinned. If it ever changes, the connection is blocked until you permanently sign out.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Trust and continue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server id</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Certificate SHA-256 fingerprint</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The certificate is trusted by the system.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The certificate is NOT trusted by the system (for example self-signed). Only continue if the fingerprint matches.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SetPasswordPage</name>
    <message>
        <source>Set unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This password unlocks this device. After 3 wrong attempts local data is wiped.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Password (at least 8 characters)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finish</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Security and history transfer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remove</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Theme</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use Midnight when the system is in dark mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Language</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Send read receipts</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show my online status (if off, you can&apos;t see others&apos; either)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server id</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Certificate SHA-256 fingerprint</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>verified by system CA</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To use another server, permanently sign out of this account on the unlock page.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Test connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not used</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Edit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A wrong current password counts as a failed unlock attempt: after the third in a row, the data on this device is erased.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New password (at least 8 characters)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm new password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose a photo</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.heic)</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SheetPage</name>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TypingIndicator</name>
    <message>
        <source>typing</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UnlockPage</name>
    <message>
        <source>Enter unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlock password</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>remaining: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sign out of this account permanently</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy: %1:%2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Proxy settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quit %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>One attempt left: one more wrong password erases this device&apos;s messages.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Preparing search: %1%</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>VoicePlayer</name>
    <message>
        <source>No audio output device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot play audio</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WelcomePage</name>
    <message>
        <source>End-to-end encrypted chat. The server only relays ciphertext and never holds your keys.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No server selected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Change server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create account</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log in with existing identity</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WipedPage</name>
    <message>
        <source>Local data deleted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local data on this device was deleted after 3 wrong unlock attempts. Log in again with your identity passphrase to restore your account.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Log in again</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
