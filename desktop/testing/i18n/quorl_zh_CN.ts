<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AppController</name>
    <message>
        <source>password required</source>
        <translation>需要密码</translation>
    </message>
</context>
</TS>
