<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Html2PdfConverter</name>
    <message>
        <source>failed to load HTML</source>
        <translation>HTML加载错误：%1</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>Quaverly云打印</translation>
    </message>
    <message>
        <source>binary message not support.</source>
        <translation>不支持二进制传输模式</translation>
    </message>
    <message>
        <source>cloud printer</source>
        <translation>Quaverly云打印</translation>
    </message>
    <message>
        <source>cloud printer started.</source>
        <translation>Quaverly云打印启动成功</translation>
    </message>
    <message>
        <source>command:</source>
        <translation>command:</translation>
    </message>
    <message>
        <source>convert fail</source>
        <translation>转换失败</translation>
    </message>
    <message>
        <source>convert failed</source>
        <translation>转换失败</translation>
    </message>
    <message>
        <source>convert success</source>
        <translation>转换成功</translation>
    </message>
    <message>
        <source>port is already used!</source>
        <translation>端口被占用</translation>
    </message>
    <message>
        <source>print fail</source>
        <translation>打印失败</translation>
    </message>
    <message>
        <source>print success</source>
        <translation>打印成功</translation>
    </message>
    <message>
        <source>qt web queue:</source>
        <translation>队列：</translation>
    </message>
    <message>
        <source>platform not support!</source>
        <translatorcomment>Stays untranslated: a refused page gets this text in English.</translatorcomment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the settings file cannot be written</source>
        <translation>设置文件无法写入</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>alert!</source>
        <translation>警告！</translation>
    </message>
    <message>
        <source>cannot count number of pages: </source>
        <translation>pdf读取页码出错</translation>
    </message>
    <message>
        <source>cannot create mupdf context</source>
        <translation>处理pdf失败</translation>
    </message>
    <message>
        <source>cannot open document: </source>
        <translation>不能打开pdf文档</translation>
    </message>
    <message>
        <source>cannot register document handlers</source>
        <translation>不能注册document</translation>
    </message>
    <message>
        <source>cannot render page: </source>
        <translation>不能渲染页面</translation>
    </message>
    <message>
        <source>error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>only singleton required.</source>
        <translation>只能启动一个打印插件</translation>
    </message>
    <message>
        <source>the temporary folder does not exist</source>
        <translation>临时文件夹不存在</translation>
    </message>
    <message>
        <source>the document needs a password to open</source>
        <translation>文档需要密码才能打开</translation>
    </message>
    <message>
        <source>the printer refused the job: </source>
        <translation>打印机拒绝了打印任务：</translation>
    </message>
    <message>
        <source>cannot write the print document: </source>
        <translation>无法写入打印文档：</translation>
    </message>
    <message>
        <source>the document could not be written whole</source>
        <translation>文档未能完整写入</translation>
    </message>
</context>
<context>
    <name>WSHandler</name>
    <message>
        <source>%1 printer not found!</source>
        <translation>%1 打印机未找到</translation>
    </message>
    <message>
        <source>cmd invalid: </source>
        <translation>命令无效：</translation>
    </message>
    <message>
        <source>convert fail: </source>
        <translation>转换失败</translation>
    </message>
    <message>
        <source>create error</source>
        <translation>创建临时文件失败</translation>
    </message>
    <message>
        <source>create tempfile error: </source>
        <translation>创建临时文件失败</translation>
    </message>
    <message>
        <source>params invalid: </source>
        <translation>参数错误：</translation>
    </message>
    <message>
        <source>print fail</source>
        <translation>打印失败</translation>
    </message>
    <message>
        <source>print success</source>
        <translation>打印成功</translation>
    </message>
    <message>
        <source>set printName: </source>
        <translation>设置打印机：</translation>
    </message>
    <message>
        <source>cannot store printName: </source>
        <translation>无法保存打印机：</translation>
    </message>
</context>
</TS>
