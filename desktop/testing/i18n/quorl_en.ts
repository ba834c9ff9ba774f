<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>AppController</name>
    <message numerus="yes">
        <source>Wrong password, %n attempt(s) left</source>
        <translation>
            <numerusform>Wrong password, %n attempt left</numerusform>
            <numerusform>Wrong password, %n attempts left</numerusform>
        </translation>
    </message>
</context>
</TS>
