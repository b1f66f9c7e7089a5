/*
 * tavu browser client: turns the file-list page into a single-page file manager.
 *
 * The current directory lives in the address fragment ("" for the root, otherwise
 * "/" + path elements each encoded as a URI component). Every change of the fragment
 * reloads the listing through the JSON API under /tavu/. The script is plain ES5 so
 * that the old browsers the page still serves through its shims can run it.
 *
 * Names, search texts, account names and file contents only ever reach the page as
 * text (jQuery .text()/.val() or DOM text nodes), never as markup.
 */
(function (window, document, $) {
  'use strict';

  // ---------------------------------------------------------------- constants

  var MAX_UPLOAD_SIZE = 1000000000000; // 10^12 bytes
  var MAX_EDIT_SIZE = 1048576;
  var DIR_SORT_PREFIX = '................'; // sixteen dots: directories before files
  var SIZE_UNITS = ['B', 'K', 'M', 'G', 'T', 'P', 'E'];
  var EDITABLE_EXTENSIONS = [
    '.txt', '.log', '.ini', '.inf', '.h', '.hh', '.hpp', '.hxx', '.c', '.cpp', '.cxx', '.cc',
    '.m', '.mm', '.java', '.cs', '.pas', '.pp', '.inc', '.html', '.htm', '.shtml', '.shtm',
    '.hta', '.asp', '.aspx', '.css', '.js', '.json', '.jsm', '.jsp', '.php', '.php3', '.php4',
    '.php5', '.php6', '.php7', '.phps', '.phpt', '.phtml', '.xml', '.xhtml', '.xht', '.xul',
    '.kml', '.xaml', '.xsml', '.sh', '.bsh', '.bash', '.bat', '.cmd', '.nsi', '.nsh', '.lua',
    '.pl', '.pm', '.py', '.rc', '.as', '.mx', '.vb', '.vbs', '.f', '.for', '.f90', '.f95',
    '.f2k', '.tex', '.sql', '.nfo', '.mak'
  ];
  // Built-in pictures for entries without an icon URL: a yellow folder and a grey sheet.
  var FOLDER_PICTURE = 'data:image/svg+xml,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">' +
    '<path d="M2 7h11l3 3h14v17H2z" fill="#EA3"/></svg>');
  var FILE_PICTURE = 'data:image/svg+xml,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">' +
    '<path d="M7 2h13l6 6v22H7z" fill="#888"/><path d="M20 2v6h6" fill="#bbb"/></svg>');

  // ---------------------------------------------------------------- state

  var cachedFiles = [];        // files of the last successful listing
  var lastSearch = '';         // search text of the running search, '' when none
  var searchMode = 1;          // 1: in the page, 2: on the server
  var currentUser = '';        // '' when nobody is logged in
  var firstListingDone = false;
  var listGeneration = 0;      // lets a late listing answer lose against a newer request
  var qrDrawer = null;
  var qrLink = '';
  var upload = null;           // the upload session shown in progressModal, or null
  var uploadsShown = false;    // the toolbar offers uploads here: only then is a drop taken

  // ---------------------------------------------------------------- small helpers

  if (!String.prototype.endsWith) {
    String.prototype.endsWith = function (suffix, length) {
      var s = String(this);
      var end = length === undefined || length > s.length ? s.length : length;
      var start = end - String(suffix).length;
      return start >= 0 && s.substring(start, end) === String(suffix);
    };
  }

  function storageGet(key) {
    try {
      return window.localStorage ? window.localStorage.getItem(key) : null;
    } catch (e) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      if (window.localStorage) window.localStorage.setItem(key, String(value));
    } catch (e) {
      // private mode or storage full: the state simply does not outlive the page
    }
  }

  function readCookie(name) {
    var parts = document.cookie ? document.cookie.split(';') : [];
    for (var i = 0; i < parts.length; i++) {
      var part = $.trim(parts[i]);
      var eq = part.indexOf('=');
      if (eq < 0 || part.substring(0, eq) !== name) continue;
      var value = part.substring(eq + 1);
      if (value.length >= 2 && value.charAt(0) === '"' && value.charAt(value.length - 1) === '"') {
        value = value.substring(1, value.length - 1);
      }
      try {
        return decodeURIComponent(value);
      } catch (e) {
        return value;
      }
    }
    return '';
  }

  function safeDecode(text) {
    try {
      return decodeURIComponent(text);
    } catch (e) {
      return text;
    }
  }

  function hasLetter(mask, letter) {
    return typeof mask === 'string' && mask.indexOf(letter) >= 0;
  }

  function currentDir() {
    var hash = window.location.hash || '';
    return hash.charAt(0) === '#' ? hash.substring(1) : hash;
  }

  // Splits a directory text ("/a/b%20c") into its non-empty, still encoded elements.
  function pathElements(dirText) {
    var raw = dirText.split('/');
    var out = [];
    for (var i = 0; i < raw.length; i++) {
      if (raw[i] !== '') out.push(raw[i]);
    }
    return out;
  }

  // Search results carry plain virtual paths; the page works with encoded elements.
  function encodePath(plainPath) {
    var elements = pathElements(String(plainPath).replace(/\\/g, '/'));
    var out = '';
    for (var i = 0; i < elements.length; i++) out += '/' + encodeURIComponent(elements[i]);
    return out;
  }

  function parentOf(path) {
    var cut = path.lastIndexOf('/');
    return cut > 0 ? path.substring(0, cut) : '';
  }

  function lastElement(path) {
    return path.substring(path.lastIndexOf('/') + 1);
  }

  function sizeText(size) {
    size = Number(size);
    if (!(size > 0)) return '';
    var p = 0;
    while (p < 6 && size >= Math.pow(1024, p + 1)) p++;
    var value = Math.round(size / Math.pow(1024, p) * 100) / 100;
    return String(value) + SIZE_UNITS[p];
  }

  function extensionOf(name) {
    var dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.substring(dot).toLowerCase();
  }

  function isEditable(entry) {
    return !entry.dir && Number(entry.size) <= MAX_EDIT_SIZE && hasLetter(entry.mask, 'W') &&
      $.inArray(extensionOf(entry.name), EDITABLE_EXTENSIONS) >= 0;
  }

  function absoluteDownloadLink(path) {
    return window.location.protocol + '//' + window.location.host + '/tavu/shared' + path;
  }

  function wide() {
    return $(window).width() > 700;
  }

  // Button size and spacing follow the page width.
  function buttonLook() {
    var w = $(window).width();
    if (w >= 2200) return {cls: 'btn-lg', gap: 4};
    if (w >= 1600) return {cls: '', gap: 2};
    return {cls: 'btn-sm', gap: 1};
  }

  function multipart(fields) {
    var data = new window.FormData();
    for (var i = 0; i < fields.length; i++) data.append(fields[i][0], fields[i][1]);
    return data;
  }

  // A multipart body whose text fields travel byte for byte. A FormData body rewrites every
  // line end of its text fields as CR LF, which would turn a file's own LF line ends into
  // CR LF on the way to the server.
  function exactMultipart(fields) {
    var boundary;
    var clash;
    do {
      boundary = '----tavu' + String(Math.random()).substring(2) + String(new Date().getTime());
      clash = false;
      for (var i = 0; i < fields.length; i++) {
        if (String(fields[i][1]).indexOf(boundary) >= 0) clash = true;
      }
    } while (clash);
    var pieces = [];
    for (var j = 0; j < fields.length; j++) {
      pieces.push('--' + boundary + '\r\nContent-Disposition: form-data; name="' + fields[j][0] +
        '"\r\n\r\n', String(fields[j][1]), '\r\n');
    }
    pieces.push('--' + boundary + '--\r\n');
    return {body: new window.Blob(pieces), type: 'multipart/form-data; boundary=' + boundary};
  }

  // Every request of the page goes through here; bodies are always multipart. With
  // options.exactText the text fields keep their line ends as they are.
  function request(method, url, fields, options) {
    var settings = {
      url: url,
      type: method,
      headers: {'cache-control': 'no-cache'},
      dataType: 'text'
    };
    options = $.extend({}, options || {});
    if (fields && options.exactText) {
      var exact = exactMultipart(fields);
      settings.data = exact.body;
      settings.processData = false;
      settings.contentType = exact.type;
    } else if (fields) {
      settings.data = multipart(fields);
      settings.processData = false;
      settings.contentType = false;
    }
    delete options.exactText;
    return $.ajax($.extend(settings, options));
  }

  // ---------------------------------------------------------------- notices

  // A red (or green) dialog without a title that closes itself.
  function notice(message, ms, type) {
    return $.alert({
      title: false,
      content: '<div class="tavuNotice" role="status"></div>',
      type: type || 'red',
      backgroundDismiss: true,
      buttons: {ok: {text: '知道了', btnClass: type === 'green' ? 'btn-green' : 'btn-red'}},
      autoClose: 'ok|' + (ms || 3000),
      onContentReady: function () {
        this.$content.find('.tavuNotice').attr('aria-live', type === 'green' ? 'polite' : 'assertive').text(message);
      }
    });
  }

  // The token is gone (the 401 answer also cleared its cookie): whoever is at the page is the
  // guest now, so the write actions go until the guest's own listing says what is allowed.
  function sessionExpired() {
    setUserLabel('');
    setWriteActions(null);
    notice('登录状态已过期，请重新登录', 3000);
    list(true);
  }

  function confirmDialog(question, onYes, options) {
    return $.confirm($.extend({
      title: '确认',
      content: '<div class="tavuQuestion"></div>',
      buttons: {
        yes: {text: '确认', btnClass: 'btn-blue', action: onYes},
        no: {text: '取消'}
      },
      onContentReady: function () {
        this.$content.find('.tavuQuestion').text(question);
      }
    }, options || {}));
  }

  // ---------------------------------------------------------------- account

  function setUserLabel(name) {
    currentUser = name || '';
    $('#mySharesBtn').toggle(!!currentUser);
    var btn = $('#userBtn');
    if (currentUser) {
      btn.empty().append($('<i class="userName"></i>').text(currentUser));
    } else {
      btn.text('登录');
    }
  }

  // Half a second after opening, the user field gets the focus; on a slow machine the dialog
  // may still be sliding in then, and its own focus handling would take the focus back.
  function openLogin() {
    var modal = $('#loginModal');
    var shown = false;
    var due = false;
    function ready() {
      $('#pwdInput').val('');
      $('#userInput').focus().select();
    }
    modal.one('shown.bs.modal', function () {
      shown = true;
      if (due) ready();
    });
    modal.modal('show');
    window.setTimeout(function () {
      due = true;
      if (shown) ready();
    }, 500);
  }

  function doLogin() {
    var user = $('#userInput').val();
    var pwd = $('#pwdInput').val();
    if (!user || !pwd) {
      notice('用户和密码不能为空！', 1200);
      return;
    }
    var btn = $('#btnLogin').prop('disabled', true);
    request('POST', '/tavu/session', [['user', user], ['pwd', pwd]]).done(function () {
      setUserLabel(user);
      $('#loginModal').modal('hide');
      list();
    }).fail(function (xhr) {
      if (xhr.status === 401) {
        setUserLabel('');
      } else {
        notice('用户或密码错误，请重新输入', 2000);
      }
    }).always(function () {
      btn.prop('disabled', false);
    });
  }

  function doLogout() {
    request('DELETE', '/tavu/session', []).done(function () {
      setUserLabel('');
      list();
    }).fail(function () {
      notice('退出登录失败', 2000);
    });
  }

  // ---------------------------------------------------------------- breadcrumbs

  function crumbLink(text, href) {
    return $('<li></li>').append($('<a></a>').attr('href', href).text(text));
  }

  function drawBreadcrumbs(dirText) {
    var bc = $('#breadcrumb').empty();
    var elements = pathElements(dirText);
    if (elements.length === 0) {
      bc.append($('<li class="active"></li>').text('根目录'));
      return;
    }
    var parent = '';
    for (var p = 0; p < elements.length - 1; p++) parent += '/' + elements[p];
    var first = $('<li class="bcNav"></li>');
    first.append($('<a class="bcUp"></a>').attr('href', '#' + parent).text('返回上一层'));
    first.append($('<span class="bcSep"></span>').text(' | '));
    first.append($('<a class="bcRoot"></a>').attr('href', '#').text('根目录'));
    bc.append(first);
    var prefix = '';
    for (var i = 0; i < elements.length; i++) {
      var name = safeDecode(elements[i]);
      prefix += '/' + elements[i];
      if (i === elements.length - 1) {
        bc.append($('<li class="active"></li>').text(name));
      } else {
        bc.append(crumbLink(name, '#' + prefix));
      }
    }
  }

  function drawSearchBreadcrumbs(dirText, text) {
    var bc = $('#breadcrumb').empty();
    bc.append(crumbLink('根目录', '#'));
    var elements = pathElements(dirText);
    var prefix = '';
    for (var i = 0; i < elements.length; i++) {
      prefix += '/' + elements[i];
      bc.append(crumbLink(safeDecode(elements[i]), '#' + prefix));
    }
    bc.append($('<li class="active"></li>').text('搜索"' + text + '"结果'));
  }

  // ---------------------------------------------------------------- rows

  // The characters of a text, a surrogate pair counting as one.
  function characters(text) {
    var out = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.length) {
        var d = text.charCodeAt(i + 1);
        if (d >= 0xDC00 && d <= 0xDFFF) {
          out.push(text.substring(i, i + 2));
          i++;
          continue;
        }
      }
      out.push(text.charAt(i));
    }
    return out;
  }

  // Upper case character by character, as the server search compares; a character whose
  // upper case is longer than itself (such as "ß") stays as it is, so that every character
  // of the folded text stands for one character of the name.
  function foldCase(ch) {
    var up = ch.toUpperCase();
    return characters(up).length === 1 ? up : ch;
  }

  // A name cut into characters and folded once, for the filter that compares it at every key.
  function preparedName(name) {
    var hay = characters(name);
    var folded = [];
    for (var h = 0; h < hay.length; h++) folded.push(foldCase(hay[h]));
    return {hay: hay, folded: folded};
  }

  function foldedNeedle(text) {
    var needle = characters(text);
    for (var n = 0; n < needle.length; n++) needle[n] = foldCase(needle[n]);
    return needle;
  }

  // Where the first occurrence of the folded needle lies in a prepared name, in the name's
  // own code units: {start, end}, or null when there is none.
  function findPrepared(prepared, needle) {
    if (!needle.length) return null;
    var hay = prepared.hay;
    var folded = prepared.folded;
    var first = needle[0];
    var offset = 0;
    for (var i = 0; i + needle.length <= hay.length; i++) {
      if (folded[i] === first) {
        var k = 1;
        var length = hay[i].length;
        while (k < needle.length && folded[i + k] === needle[k]) {
          length += hay[i + k].length;
          k++;
        }
        if (k === needle.length) return {start: offset, end: offset + length};
      }
      offset += hay[i].length;
    }
    return null;
  }

  // Where the first occurrence of `text` lies in `name`, ignoring case.
  function findInName(name, text) {
    return findPrepared(preparedName(name), foldedNeedle(text));
  }

  // The name with the matched part in red, in the name's own letters: the search text as
  // typed may differ in case and would show a name that does not exist.
  function fillName(span, name, highlight, knownHit) {
    var hit = knownHit || (highlight ? findInName(name, highlight) : null);
    emptyNode(span);
    if (!hit) {
      span.appendChild(document.createTextNode(name));
      return;
    }
    var mark = document.createElement('span');
    mark.className = 'hit';
    mark.appendChild(document.createTextNode(name.substring(hit.start, hit.end)));
    span.appendChild(document.createTextNode(name.substring(0, hit.start)));
    span.appendChild(mark);
    span.appendChild(document.createTextNode(name.substring(hit.end)));
  }

  // Old browsers without textContent empty a node child by child.
  function emptyNode(node) {
    if ('textContent' in node) {
      node.textContent = '';
    } else {
      while (node.firstChild) node.removeChild(node.firstChild);
    }
  }

  function element(tag, className, text) {
    var el = document.createElement(tag);
    if (className) el.className = className;
    if (text) el.appendChild(document.createTextNode(text));
    return el;
  }

  // Icon-only buttons: the tool tip is their name for screen readers too. Those without an
  // address are made focusable; Enter and Space press them (see bindKeyboard).
  function actionButton(kind, tip, glyph, look, href) {
    var a = element('a', 'btn ' + kind + ' ' + look.cls + ' optBtn');
    a.setAttribute('role', 'button');
    a.setAttribute('title', tip);
    a.setAttribute('aria-label', tip);
    if (href) {
      a.setAttribute('href', href);
    } else {
      a.setAttribute('tabindex', '0');
    }
    a.style.marginRight = look.gap + 'px';
    var icon = element('span', 'glyphicon ' + glyph);
    icon.setAttribute('aria-hidden', 'true');
    a.appendChild(icon);
    return a;
  }

  // The folder a server-search hit lies in, as a link that opens it.
  function hitFolderLink(path) {
    var folder = parentOf(path);
    var elements = pathElements(folder);
    var names = [];
    for (var i = 0; i < elements.length; i++) names.push(safeDecode(elements[i]));
    var shown = names.length ? '/' + names.join('/') : '根目录';
    var a = element('a', 'hitFolder', shown);
    a.setAttribute('href', '/#' + folder);
    a.setAttribute('title', '打开所在目录 ' + shown);
    return a;
  }

  // Plain DOM: a folder of thousands of entries is drawn in one go, and jQuery per cell
  // would cost several times the drawing itself.
  function buildRow(entry, dirText, highlight, serverSearch, look) {
    var name = String(entry.name);
    var path = serverSearch && entry.path !== undefined ? encodePath(entry.path)
      : dirText + '/' + encodeURIComponent(name);
    var isDir = !!entry.dir;
    var size = Number(entry.size) || 0;
    var modified = String(entry.modified === undefined ? '' : entry.modified);
    var tr = element('tr', 'fileitemTr');
    $.data(tr, 'entry', entry);
    $.data(tr, 'path', path);
    $.data(tr, 'fromServer', !!serverSearch);
    var keys = [isDir ? DIR_SORT_PREFIX + name : name, isDir ? '-1' : String(size),
      isDir ? DIR_SORT_PREFIX + modified : modified];
    tr.tavuKeys = keys;

    var icon = element('img', 'fileDirIcon');
    icon.setAttribute('alt', '');
    icon.setAttribute('src', entry.icon ? entry.icon : (isDir ? FOLDER_PICTURE : FILE_PICTURE));
    var link = element('a', 'fileLink');
    var nameSpan = element('span', 'fileName');
    fillName(nameSpan, name, highlight);
    tr.tavuName = nameSpan;
    tr.tavuHighlight = highlight || '';
    link.appendChild(nameSpan);
    if (isDir) {
      link.setAttribute('href', '/#' + path);
    } else {
      link.setAttribute('href', '/tavu/shared' + path);
      link.setAttribute('target', '_blank');
      link.setAttribute('rel', 'noopener');
    }
    var meta = element('div', 'rowMeta');
    if (serverSearch) {
      tr.className += ' searchHit';
      var folderIcon = element('span', 'glyphicon glyphicon-folder-open');
      folderIcon.setAttribute('aria-hidden', 'true');
      meta.appendChild(folderIcon);
      meta.appendChild(document.createTextNode(' '));
      meta.appendChild(hitFolderLink(path));
      meta.appendChild(document.createTextNode(' '));
    }
    meta.appendChild(element('span', 'metaInfo', isDir ? modified : $.trim(sizeText(size) + '  ' + modified)));
    var text = element('div', 'nameText');
    text.appendChild(link);
    text.appendChild(meta);
    var wrap = element('div', 'nameWrap');
    var box = selectBox(path, name);
    tr.tavuBox = box;
    wrap.appendChild(box);
    wrap.appendChild(icon);
    wrap.appendChild(text);
    var nameTd = element('td', 'nameTd');
    nameTd.setAttribute('data-sort', keys[0]);
    nameTd.appendChild(wrap);
    tr.appendChild(nameTd);
    var sizeTd = element('td', 'sizeTd', isDir ? '' : sizeText(size));
    sizeTd.setAttribute('data-sort', keys[1]);
    tr.appendChild(sizeTd);
    var timeTd = element('td', 'timeTd', modified);
    timeTd.setAttribute('data-sort', keys[2]);
    tr.appendChild(timeTd);

    var cell = element('td', 'handleTd');
    if (isDir && !entry.hasSubDir) {
      cell.appendChild(actionButton('btn-success btnDlDir', '打包下载', 'glyphicon-download-alt', look,
        '/tavu/downloaddir' + path + '.zip'));
    }
    if (!isDir) {
      var dl = actionButton('btn-success btnDownload', '下载', 'glyphicon-download-alt', look, '/tavu/shared' + path);
      dl.setAttribute('download', name);
      cell.appendChild(dl);
      if (hasLetter(entry.guestMask, 'R')) {
        cell.appendChild(actionButton('btn-info btnQr', '扫码下载', 'glyphicon-qrcode', look));
      }
    }
    if (currentUser && hasLetter(entry.mask, 'R')) {
      cell.appendChild(actionButton('btn-default btnShare', '分享', 'glyphicon-share', look));
    }
    if (hasLetter(entry.mask, 'W')) {
      cell.appendChild(actionButton('btn-warning btnRename', '重命名', 'glyphicon-erase', look));
    }
    if (isEditable(entry)) {
      cell.appendChild(actionButton('btn-primary btnEdit', '编辑文本', 'glyphicon-edit', look));
    }
    if (hasLetter(entry.mask, 'D')) {
      cell.appendChild(actionButton('btn-danger btnDelete', '删除', 'glyphicon-trash', look));
    }
    tr.appendChild(cell);
    return tr;
  }

  // The rows of the view (a folder or a server search) in the order shown, the filtered-out
  // ones included: the in-page filter only takes rows out and puts them back.
  var viewRows = [];
  var FILTER_DELAY = 150;      // ms after the last key before the filter runs
  var FADE_ROWS = 300;         // larger listings appear at once: a fade would only cost time
  var filterTimer = null;
  // From this many rows on, the table is drawn as independent lines (#table.longList):
  // a real table lays out all of its rows again at every change.
  var LONG_LIST = 300;

  function drawRows(files, dirText, highlight, serverSearch) {
    enterSelectionView(serverSearch ? 'search:' + highlight : 'dir:' + dirText);
    var memo = focusMemo(document.activeElement) || pendingFocus;
    pendingFocus = null;
    var look = buttonLook();
    var rows = [];
    for (var i = 0; i < files.length; i++) {
      var row = buildRow(files[i], dirText, highlight, serverSearch, look);
      row.tavuShown = true;
      rows.push(row);
    }
    var state = sortState();
    viewRows = orderRows(rows, state.column, state.dir);
    markHeader(state.column, state.dir);
    var body = document.getElementById('filelist');
    var fragment = document.createDocumentFragment();
    for (var j = 0; j < viewRows.length; j++) fragment.appendChild(viewRows[j]);
    $(body).stop(true, true).css('opacity', '');
    var long = viewRows.length >= LONG_LIST;
    if (long) {
      for (var k = 0; k < viewRows.length; k++) rowRoles(viewRows[k]);
    }
    emptyNode(body);
    setLongList(long);
    body.appendChild(fragment);
    selectionDrawn(!highlight && !serverSearch);
    if (memo && focusLost()) restoreFocus(memo);
  }

  // Shows the rows of viewRows marked tavuShown, in their order, moving only those that
  // change: every row of the body keeps its place relative to the others.
  function putShownRows() {
    var body = document.getElementById('filelist');
    var child = body.firstChild;
    for (var i = 0; i < viewRows.length; i++) {
      var row = viewRows[i];
      if (!row.tavuShown) continue;
      while (child && child !== row && !child.tavuShown) {
        var gone = child;
        child = child.nextSibling;
        body.removeChild(gone);
      }
      if (child === row) {
        child = child.nextSibling;
      } else {
        body.insertBefore(row, child);
      }
    }
    while (child) {
      var rest = child;
      child = child.nextSibling;
      body.removeChild(rest);
    }
  }

  // A long view keeps the table's roles for screen readers although it is not laid out as a
  // table; so do its rows.
  function setLongList(long) {
    var table = $('#table');
    if (table.hasClass('longList') === long) return;
    table.toggleClass('longList', long);
    var roles = [['#table', 'table'], ['#table > thead, #filelist', 'rowgroup'], ['#table > thead > tr', 'row'],
      ['#table > thead > tr > th', 'columnheader']];
    for (var i = 0; i < roles.length; i++) {
      if (long) $(roles[i][0]).attr('role', roles[i][1]); else $(roles[i][0]).removeAttr('role');
    }
  }

  function rowRoles(row) {
    row.setAttribute('role', 'row');
    for (var c = row.firstChild; c; c = c.nextSibling) c.setAttribute('role', 'cell');
  }

  function fadeInRows(count) {
    if (count <= FADE_ROWS) $('#filelist').hide().fadeIn(200);
  }

  var pendingFocus = null;     // where the focus was in the rows a loading listing replaced

  function showLoading() {
    var memo = focusMemo(document.activeElement);
    if (memo) pendingFocus = memo;
    setLongList(false);
    var cell = $('<td colspan="4" class="loadingTd"></td>')
      .append('<div class="tavuLoading" role="status"><span class="sr-only">加载中...</span></div>');
    $('#filelist').stop(true, true).empty().append($('<tr class="loadingTr"></tr>').append(cell)).hide().fadeIn(200);
  }

  // reply null: nothing may be written until a listing says otherwise.
  function setWriteActions(reply) {
    uploadsShown = !!reply && hasLetter(reply.currentMask, 'W') && Number(reply.virtualRoot) !== 1;
    listedMask = reply && typeof reply.currentMask === 'string' ? reply.currentMask : '';
    if (uploadsShown) {
      $('.wrOptBtns').show();
    } else {
      $('.wrOptBtns').hide();
    }
  }

  // ---------------------------------------------------------------- listing

  function parseReply(text) {
    if (typeof text !== 'string') return text || {};
    try {
      return $.parseJSON(text) || {};
    } catch (e) {
      return {};
    }
  }

  // afterExpiry: this listing follows a 401; should it meet one again, the page stays empty
  // instead of asking once more.
  function list(afterExpiry) {
    if (!$('#filelist').length) return;
    var dirText = currentDir();
    var generation = ++listGeneration;
    enterSelectionView('dir:' + dirText);
    cancelFilter();
    lastSearch = '';
    $('#searchText').val('');
    showLoading();
    request('GET', '/tavu/files?filepath=' + dirText).done(function (text) {
      if (generation !== listGeneration) return;
      timing('tavu-listing-answer');
      var reply = parseReply(text);
      var files = $.isArray(reply.files) ? reply.files : [];
      cachedFiles = files;
      drawBreadcrumbs(dirText);
      drawRows(files, dirText, '', false);
      viewIsListing = true;
      setWriteActions(reply);
      if (hasLetter(reply.currentMask, 'R')) $('#searchCtrl').show(); else $('#searchCtrl').hide();
      fadeInRows(files.length);
      timing('tavu-listing-drawn');
    }).fail(function (xhr) {
      if (generation !== listGeneration) return;
      viewRows = [];
      $('#filelist').empty();
      drawBreadcrumbs(dirText);
      if (xhr.status === 401 && afterExpiry !== true) sessionExpired();
    }).always(function () {
      if (!firstListingDone) {
        firstListingDone = true;
        $.ajaxSetup({cache: false});
      }
    });
  }

  // ---------------------------------------------------------------- sorting

  function isIntegerText(key) {
    return /^-?\d+$/.test(key) && String(parseInt(key, 10)) === key;
  }


  function headerCells() {
    return $('#table thead th, #table thead td');
  }

  function sortedHeader() {
    var cells = headerCells();
    for (var i = 0; i < 3 && i < cells.length; i++) {
      var th = $(cells[i]);
      if (th.hasClass('sort_asc')) return {column: i + 1, dir: 'sort_asc'};
      if (th.hasClass('sort_desc')) return {column: i + 1, dir: 'sort_desc'};
    }
    return null;
  }

  // The order shown: the header's, else the stored one, else names ascending.
  function sortState() {
    var state = sortedHeader();
    if (state) return state;
    var column = parseInt(storageGet('sortColumn'), 10);
    var dir = storageGet('sortDirectionClass');
    return {
      column: column >= 1 && column <= 3 ? column : 1,
      dir: dir === 'sort_desc' ? 'sort_desc' : 'sort_asc'
    };
  }

  // The three headers that sort hold a button, so that the keyboard reaches them; the
  // phone's narrow table hides two of them and offers the menu of sortMenuButton instead.
  function headerButtons() {
    headerCells().each(function (i) {
      if (i > 2) return;
      var th = $(this);
      if (th.find('.sortBtn').length) return;
      var btn = $('<button type="button" class="sortBtn"></button>');
      th.contents().filter(function () {
        return this.nodeType === 3;
      }).each(function () {
        btn.append(document.createTextNode($.trim(this.nodeValue)));
        $(this).remove();
      });
      th.append(btn);
      if (i === 0) th.append(sortMenuButton());
    });
  }

  function markHeader(column, dir) {
    headerCells().each(function (i) {
      var th = $(this);
      th.removeClass('sort_asc sort_desc').removeAttr('aria-sort').find('.sortGlyph').remove();
      if (i > 2) return;
      if (i === column - 1) {
        var glyph = $('<span class="sortGlyph glyphicon" aria-hidden="true"></span>')
          .addClass(dir === 'sort_asc' ? 'glyphicon-chevron-up' : 'glyphicon-chevron-down');
        var btn = th.find('.sortBtn');
        th.addClass(dir).attr('aria-sort', dir === 'sort_asc' ? 'ascending' : 'descending');
        (btn.length ? btn : th).append(glyph);
      }
    });
    $('#sortMenu').find('.sortChoice').each(function (i) {
      var on = i === column - 1;
      $(this).attr('aria-checked', on ? 'true' : 'false').find('.sortGlyph').remove();
      if (on) {
        $(this).append($('<span class="sortGlyph glyphicon" aria-hidden="true"></span>')
          .addClass(dir === 'sort_asc' ? 'glyphicon-chevron-up' : 'glyphicon-chevron-down'));
      }
    });
  }

  // Rows of the view in the order of one column; equal keys keep their order. Keys that are
  // whole numbers on both sides compare as numbers, except in the name column.
  function orderRows(rows, column, dir) {
    var keyed = [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      var key = row.tavuKeys ? row.tavuKeys[column - 1] : undefined;
      if (key === undefined) {
        var cell = $(row).children('td').eq(column - 1);
        key = cell.attr('data-sort');
        if (key === undefined) key = cell.text();
      }
      keyed.push({row: row, key: key, number: column !== 1 && isIntegerText(key) ? parseInt(key, 10) : null, index: i});
    }
    var sign = dir === 'sort_desc' ? -1 : 1;
    keyed.sort(function (x, y) {
      var c;
      if (x.number !== null && y.number !== null) {
        c = x.number - y.number;
      } else {
        c = x.key < y.key ? -1 : (x.key > y.key ? 1 : 0);
      }
      return c !== 0 ? sign * c : x.index - y.index;
    });
    var ordered = [];
    for (var j = 0; j < keyed.length; j++) ordered.push(keyed[j].row);
    return ordered;
  }

  function sortRows(column, dir) {
    if (viewRows.length < 2) return;
    viewRows = orderRows(viewRows, column, dir);
    var fragment = document.createDocumentFragment();
    for (var i = 0; i < viewRows.length; i++) {
      if (viewRows[i].tavuShown) fragment.appendChild(viewRows[i]);
    }
    document.getElementById('filelist').appendChild(fragment);
  }

  // Re-applies the header state (or the stored one) to the rows on the page.
  function applySort() {
    var state = sortState();
    markHeader(state.column, state.dir);
    sortRows(state.column, state.dir);
  }

  function sortBy(column) {
    var current = sortedHeader();
    var dir = current && current.column === column && current.dir === 'sort_asc' ? 'sort_desc' : 'sort_asc';
    storageSet('sortColumn', column);
    storageSet('sortDirectionClass', dir);
    markHeader(column, dir);
    sortRows(column, dir);
  }

  function onHeaderClick(e) {
    if ($(e.target).closest('#sortMenuBtn, #selectAll').length) return;
    var column = $(this).index() + 1;
    if (column > 3) return;
    sortBy(column);
  }

  // ---------------------------------------------------------------- sort menu (phones)

  var SORT_CHOICES = ['按文件名排序', '按大小排序', '按修改时间排序'];

  function sortMenuButton() {
    var btn = $('<button type="button" id="sortMenuBtn" aria-haspopup="true" aria-expanded="false"></button>')
      .attr({title: '排序方式', 'aria-label': '排序方式', 'aria-controls': 'sortMenu'})
      .append('<span class="sortMenuIcon" aria-hidden="true"></span>');
    btn.on('click', function (e) {
      e.stopPropagation();
      if ($('#sortMenu').is(':visible')) {
        closeSortMenu(true);
      } else {
        openSortMenu();
      }
    });
    return btn;
  }

  // The menu lives outside the table, whose scrolling box would cut it off.
  function sortMenu() {
    var menu = $('#sortMenu');
    if (menu.length) return menu;
    menu = $('<ul class="dropdown-menu" id="sortMenu" role="menu" aria-label="排序方式"></ul>');
    for (var i = 0; i < SORT_CHOICES.length; i++) {
      menu.append($('<li role="none"></li>').append(
        $('<a href="javascript:void(0)" class="sortChoice" role="menuitemradio" aria-checked="false"></a>')
          .attr('data-column', String(i + 1)).text(SORT_CHOICES[i])));
    }
    menu.on('click', '.sortChoice', function (e) {
      e.preventDefault();
      sortBy(Number($(this).attr('data-column')));
      closeSortMenu(true);
    }).on('keydown', function (e) {
      var code = e.which || e.keyCode;
      var items = menu.find('.sortChoice');
      var at = items.index(document.activeElement);
      if (code === 27) {
        e.preventDefault();
        closeSortMenu(true);
      } else if (code === 38 || code === 40) {
        e.preventDefault();
        at = (at + (code === 40 ? 1 : items.length - 1)) % items.length;
        items.eq(at).focus();
      } else if (code === 9) {
        closeSortMenu(false);
      }
    });
    $('#maincontainer').append(menu);
    var state = sortState();
    markHeader(state.column, state.dir);
    return menu;
  }

  function openSortMenu() {
    var btn = $('#sortMenuBtn');
    var menu = sortMenu();
    var box = $('#maincontainer');
    var at = btn.offset();
    var origin = box.offset();
    menu.css({
      display: 'block',
      top: at.top - origin.top + btn.outerHeight() + 2,
      left: Math.max(0, at.left - origin.left)
    });
    btn.attr('aria-expanded', 'true');
    var current = menu.find('.sortChoice[aria-checked="true"]');
    (current.length ? current : menu.find('.sortChoice').first()).focus();
    $(document).on('click.tavuSortMenu', function (e) {
      if (!$(e.target).closest('#sortMenu').length) closeSortMenu(false);
    });
  }

  function closeSortMenu(refocus) {
    $(document).off('click.tavuSortMenu');
    $('#sortMenu').hide();
    var btn = $('#sortMenuBtn').attr('aria-expanded', 'false');
    if (refocus) btn.focus();
  }

  $.fn.tablesorter = function () {
    return this.each(function () {
      var table = $(this);
      if (!table.data('tavuSorter')) {
        table.data('tavuSorter', true);
        table.on('click', 'thead th, thead td', onHeaderClick);
      }
      headerButtons();
      applySort();
    });
  };

  // ---------------------------------------------------------------- search

  function changeSearchMode(mode) {
    searchMode = Number(mode) === 2 ? 2 : 1;
    storageSet('searchMode', searchMode);
    if (searchMode === 2) {
      $('#searchText').attr('placeholder', '搜索服务器...');
      $('#btnSearch').show();
    } else {
      $('#searchText').attr('placeholder', '搜索当前页面...');
      $('#btnSearch').hide();
    }
  }

  var viewIsListing = false;   // the rows shown are the listing of the folder (maybe filtered)

  function timing(name) {
    var perf = window.performance;
    if (perf && perf.mark) perf.mark(name);
  }

  function cancelFilter() {
    if (filterTimer !== null) {
      window.clearTimeout(filterTimer);
      filterTimer = null;
    }
  }

  // Keys only restart the clock: the filter runs once typing pauses.
  function scheduleFilter() {
    cancelFilter();
    filterTimer = window.setTimeout(function () {
      filterTimer = null;
      filter();
    }, FILTER_DELAY);
  }

  // The in-page filter takes the rows of the listing that do not match out of the table and
  // puts back those that match again; only the names whose red part changes are redrawn.
  function filter() {
    cancelFilter();
    var text = $('#searchText').val();
    if (!text) {
      if (lastSearch) list();
      return;
    }
    if (searchMode !== 1) return;
    timing('tavu-filter-start');
    lastSearch = text;
    var dirText = currentDir();
    if (!viewIsListing) {
      drawRows(cachedFiles, dirText, '', false);
      viewIsListing = true;
    }
    var needle = foldedNeedle(text);
    for (var i = 0; i < viewRows.length; i++) {
      var row = viewRows[i];
      var name = String(($.data(row, 'entry') || {}).name);
      if (!row.tavuPrepared) row.tavuPrepared = preparedName(name);
      var hit = findPrepared(row.tavuPrepared, needle);
      row.tavuShown = !!hit;
      if (hit && row.tavuHighlight !== text) {
        fillName(row.tavuName, name, text, hit);
        row.tavuHighlight = text;
      }
    }
    putShownRows();
    drawSearchBreadcrumbs(dirText, text);
    selectionDrawn(false);
    timing('tavu-filter-done');
  }

  function searchAction() {
    var text = $('#searchText').val();
    if (!text) {
      if (lastSearch) list();
      return;
    }
    if (searchMode !== 2) return;
    cancelFilter();
    lastSearch = text;
    var generation = ++listGeneration;
    showLoading();
    request('GET', '/tavu/search?str=' + encodeURIComponent(text)).done(function (body) {
      if (generation !== listGeneration) return;
      var reply = parseReply(body);
      var files = $.isArray(reply.files) ? reply.files : [];
      drawSearchBreadcrumbs('', text);
      drawRows(files, '', text, true);
      viewIsListing = false;
      setWriteActions(reply);
      fadeInRows(files.length);
    }).fail(function (xhr) {
      if (generation !== listGeneration) return;
      lastSearch = '';
      drawBreadcrumbs(currentDir());
      drawRows(cachedFiles, currentDir(), '', false);
      viewIsListing = true;
      if (xhr.status === 401) {
        sessionExpired();
      } else {
        window.alert('检索到的匹配项太多，请重新搜索！');
      }
    });
  }

  function onSearchKey(e) {
    var code = e.which || e.keyCode;
    if (code === 13) {
      searchAction();
      return;
    }
    if ((code >= 112 && code <= 135) || code === 9 || code === 20 || (code >= 37 && code <= 40)) return;
    if (code === 27) {
      cancelFilter();
      if ($('#searchText').val()) {
        $('#searchText').val('');
        list();
      }
      return;
    }
    // An emptied field brings the listing back at once; typing waits for a pause.
    if (!$('#searchText').val()) {
      filter();
    } else {
      scheduleFilter();
    }
  }

  // ---------------------------------------------------------------- viewer

  // The viewer's item for a row (viewer.js), or null for folders and files it cannot show.
  function viewerItem(tr) {
    var entry = tr.data('entry') || {};
    if (entry.dir || !window.tavuViewer) return null;
    var icon = String(entry.icon || '');
    return window.tavuViewer.item(String(entry.name), '/tavu/shared' + tr.data('path'),
      icon.indexOf('/tavu/preview?') === 0 ? icon : '');
  }

  // A plain click on a picture opens the gallery over the pictures shown, in their order on
  // the page; on a playable file or a PDF, its player or view. Other clicks (a new tab, the
  // middle button) and browsers without the viewer keep the link.
  function onNameClick(e) {
    if (!window.tavuViewer || !window.tavuViewer.supported) return;
    if (e.which > 1 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    var row = $(this).closest('tr');
    var own = viewerItem(row);
    if (!own) return;
    var items = [own];
    var index = 0;
    if (own.kind === 'image') {
      items = [];
      shownRows().each(function () {
        var it = viewerItem($(this));
        if (!it || it.kind !== 'image') return;
        if (this === row[0]) index = items.length;
        items.push(it);
      });
    }
    if (window.tavuViewer.open(items, index, this)) e.preventDefault();
  }

  // ---------------------------------------------------------------- file actions

  function entryOf(el) {
    var tr = $(el).closest('tr');
    return {entry: tr.data('entry') || {}, path: tr.data('path') || '', fromServer: !!tr.data('fromServer')};
  }

  // Common answer handling of the actions that change files.
  function changeDone(xhr, forbidden, other) {
    if (xhr.status === 401) {
      sessionExpired();
    } else if (xhr.status === 403 && forbidden) {
      notice(forbidden);
    } else {
      notice(other);
    }
  }

  function newFolderDialog() {
    $.confirm({
      title: '新建目录',
      content: '<form class="tavuForm" onsubmit="return false">' +
        '<input type="text" class="form-control newDirName" placeholder="输入目录名称" aria-label="目录名称">' +
        '</form>',
      buttons: {
        create: {
          text: '创建',
          btnClass: 'btn-blue',
          action: function () {
            var name = this.$content.find('.newDirName').val();
            if (!name) {
              notice('目录名称不能为空！');
              return false;
            }
            request('POST', '/tavu/newdir',
              [['filepath', currentDir() + '/' + encodeURIComponent(name)]]).done(function () {
              list();
            }).fail(function (xhr) {
              changeDone(xhr, null, '操作失败，请联系管理员');
            });
          }
        },
        cancel: {text: '取消'}
      },
      onContentReady: function () {
        var dialog = this;
        this.$content.find('.newDirName').focus().on('keydown', function (e) {
          if ((e.which || e.keyCode) === 13) {
            e.preventDefault();
            dialog.$$create.trigger('click');
          }
        });
      }
    });
  }

  function newTextDialog() {
    $.confirm({
      title: '新建文本',
      columnClass: 'col-md-8 col-md-offset-2 col-sm-10 col-sm-offset-1 col-xs-12',
      content: '<form class="tavuForm" onsubmit="return false">' +
        '<div class="form-group"><label>标题：</label>' +
        '<input type="text" class="form-control newTextTitle" aria-label="标题"></div>' +
        '<div class="form-group"><label>内容：</label>' +
        '<textarea class="form-control newTextBody" rows="6" aria-label="内容"></textarea></div>' +
        '</form>',
      buttons: {
        create: {
          text: '创建',
          btnClass: 'btn-blue',
          action: function () {
            var title = this.$content.find('.newTextTitle').val();
            var text = this.$content.find('.newTextBody').val();
            if (!text) {
              notice('内容不能为空！');
              return false;
            }
            request('POST', '/tavu/newtext',
              [['text', text], ['title', title], ['filepath', currentDir()]]).done(function () {
              list();
            }).fail(function (xhr) {
              changeDone(xhr, '创建失败！虚拟目录下不能进行文件操作！', '创建失败！文件名已存在');
            });
          }
        },
        cancel: {text: '取消'}
      },
      onContentReady: function () {
        this.$content.find('.newTextTitle').focus();
      }
    });
  }

  function renameDialog(target) {
    var oldName = safeDecode(lastElement(target.path));
    $.confirm({
      title: '文件重命名',
      backgroundDismiss: true,
      content: '<form class="tavuForm" onsubmit="return false">' +
        '<div class="form-group"><label>旧名字：</label>' +
        '<input type="text" class="form-control oldName" aria-label="旧名字" readonly></div>' +
        '<div class="form-group"><label>新名字：</label>' +
        '<input type="text" class="form-control newName" aria-label="新名字"></div>' +
        '</form>',
      buttons: {
        rename: {
          text: '重命名',
          btnClass: 'btn-orange',
          action: function () {
            var name = this.$content.find('.newName').val();
            if (!name) {
              notice('内容不能为空！');
              return false;
            }
            request('POST', '/tavu/rename',
              [['new', encodeURIComponent(name)], ['old', target.path]]).done(function () {
              list();
            }).fail(function (xhr) {
              changeDone(xhr, '操作失败！虚拟目录下不能进行文件操作！', '操作失败！请检查文件名是否已存在');
            });
          }
        },
        cancel: {text: '取消'}
      },
      onContentReady: function () {
        var dialog = this;
        this.$content.find('.oldName').val(oldName);
        var field = this.$content.find('.newName').val(oldName);
        field.focus().select();
        field.on('keydown', function (e) {
          if ((e.which || e.keyCode) === 13) {
            e.preventDefault();
            dialog.$$rename.trigger('click');
          }
        });
      }
    });
  }

  function deleteDialog(target) {
    var name = safeDecode(lastElement(target.path));
    var isDir = !!target.entry.dir;
    var question;
    if (name.length > 60) {
      question = isDir ? '确定删除该目录？' : '确定删除该文件？';
    } else {
      question = (isDir ? '确定删除目录' : '确定删除文件') + ' "' + name + '" ?';
    }
    $.confirm({
      title: '确认',
      type: 'red',
      content: '<div class="tavuQuestion"></div>',
      buttons: {
        yes: {
          text: '确认',
          btnClass: 'btn-red',
          action: function () {
            request('DELETE', '/tavu/rmfiles', [['filepath', target.path]]).done(function () {
              list();
            }).fail(function (xhr) {
              changeDone(xhr, '删除失败！虚拟目录下不能进行文件操作！', '操作失败，请联系管理员');
            });
          }
        },
        no: {text: '取消'}
      },
      onContentReady: function () {
        this.$content.find('.tavuQuestion').text(question);
      }
    });
  }

  // ---------------------------------------------------------------- selection and bulk actions

  // The selection belongs to one view: a folder (with or without the in-page filter) or one
  // server search. Entries hidden by the filter stay selected; another view starts empty.
  var BULK_PARALLEL = 4;       // removals running at once
  var selectionView = null;
  var selected = {};           // path -> {entry, seq}
  var selectedCount = 0;
  var selectionSeq = 0;
  var selectionAnchor = null;  // path of the last box clicked without Shift

  function enterSelectionView(view) {
    if (view === selectionView) return;
    selectionView = view;
    if (!selectedCount) return;
    clearSelection();
    showSelection();
  }

  function clearSelection() {
    selected = {};
    selectedCount = 0;
    selectionAnchor = null;
  }

  function isSelected(path) {
    return Object.prototype.hasOwnProperty.call(selected, path);
  }

  function setSelected(path, entry, on) {
    if (on && !isSelected(path)) {
      selected[path] = {entry: entry, seq: ++selectionSeq};
      selectedCount++;
    } else if (!on && isSelected(path)) {
      delete selected[path];
      selectedCount--;
    }
  }

  // The selected entries in the order they were chosen.
  function selectedItems() {
    var items = [];
    for (var path in selected) {
      if (!isSelected(path)) continue;
      items.push({path: path, entry: selected[path].entry, seq: selected[path].seq,
        name: safeDecode(lastElement(path))});
    }
    items.sort(function (a, b) {
      return a.seq - b.seq;
    });
    return items;
  }

  function selectBox(path, name) {
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'selectBox';
    box.setAttribute('aria-label', '选择 ' + name);
    box.checked = isSelected(path);
    return box;
  }

  function shownRows() {
    return $('#filelist').children('tr.fileitemTr');
  }

  // After the rows were drawn: a whole listing of the view drops the entries that are gone and
  // brings the masks of the others up to date.
  function selectionDrawn(wholeListing) {
    if (wholeListing && selectedCount) {
      var kept = {};
      var count = 0;
      shownRows().each(function () {
        var path = $(this).data('path');
        if (isSelected(path)) {
          kept[path] = {entry: $(this).data('entry'), seq: selected[path].seq};
          count++;
        }
      });
      selected = kept;
      selectedCount = count;
    }
    showSelection();
  }

  function allHave(items, test) {
    for (var i = 0; i < items.length; i++) {
      if (!test(items[i].entry || {})) return false;
    }
    return items.length > 0;
  }

  // Every action is offered only where the masks of all the selected entries allow it; a move
  // within an entry's own top path needs no D there, only W.
  function showSelection() {
    var rows = shownRows();
    var shownSelected = 0;
    for (var r = 0; r < rows.length; r++) {
      var tr = rows[r];
      var on = isSelected($.data(tr, 'path'));
      if (on) shownSelected++;
      if (on !== /(^| )selectedTr( |$)/.test(tr.className)) $(tr).toggleClass('selectedTr', on);
      var box = tr.tavuBox || $(tr).find('.selectBox')[0];
      if (box && box.checked !== on) box.checked = on;
    }
    $('#selectAll').prop({
      checked: rows.length > 0 && shownSelected === rows.length,
      indeterminate: shownSelected > 0 && shownSelected < rows.length
    });
    var bar = $('#selectionBar');
    if (!selectedCount) {
      bar.hide();
      return;
    }
    var items = selectedItems();
    $('#selectionCount').text('已选 ' + selectedCount + ' 项');
    $('#dlSelBtn').toggle(allHave(items, function (e) {
      return hasLetter(e.mask, 'R');
    }));
    $('#copySelBtn').toggle(allHave(items, function (e) {
      return hasLetter(e.mask, 'R');
    }));
    $('#moveSelBtn').toggle(allHave(items, function (e) {
      return hasLetter(e.mask, 'D') || hasLetter(e.mask, 'W');
    }));
    $('#delSelBtn').toggle(allHave(items, function (e) {
      return hasLetter(e.mask, 'D');
    }));
    bar.show();
  }

  // A click with Shift sets every row from the last clicked one to this one as this one is.
  function onSelectBox(e) {
    var box = this;
    var tr = $(box).closest('tr');
    var path = tr.data('path');
    var on = box.checked;
    var rows = shownRows();
    var from = -1;
    var to = rows.index(tr);
    if (e.shiftKey && selectionAnchor !== null) {
      rows.each(function (i) {
        if ($(this).data('path') === selectionAnchor) from = i;
      });
    }
    if (from >= 0) {
      var low = Math.min(from, to);
      var high = Math.max(from, to);
      for (var i = low; i <= high; i++) setSelected($(rows[i]).data('path'), $(rows[i]).data('entry'), on);
    } else {
      setSelected(path, tr.data('entry'), on);
    }
    selectionAnchor = path;
    showSelection();
  }

  function onSelectAll(e) {
    // The box sits in the name header, whose click sorts.
    e.stopPropagation();
    var rows = shownRows();
    var all = true;
    rows.each(function () {
      if (!isSelected($(this).data('path'))) all = false;
    });
    rows.each(function () {
      setSelected($(this).data('path'), $(this).data('entry'), !all);
    });
    selectionAnchor = null;
    showSelection();
  }

  // The error text of a failed request as the server gave it.
  function failureText(xhr) {
    var reply = parseReply(xhr.responseText);
    if (reply && typeof reply.error === 'string' && reply.error) return reply.error;
    if (!xhr.status) return '网络错误';
    return '操作失败 (' + xhr.status + ')';
  }

  // failures: [{name, error}]
  function failuresDialog(title, verb, failures) {
    $.alert({
      title: title,
      type: 'red',
      content: '<div class="bulkFailures"><p class="bulkLead"></p><ul class="bulkFailList"></ul></div>',
      buttons: {ok: {text: '知道了', btnClass: 'btn-red'}},
      onContentReady: function () {
        this.$content.find('.bulkLead').text('以下 ' + failures.length + ' 项未能' + verb + '：');
        var listEl = this.$content.find('.bulkFailList');
        for (var i = 0; i < failures.length; i++) {
          listEl.append($('<li></li>')
            .append($('<span class="bulkFailName"></span>').text(failures[i].name))
            .append(document.createTextNode('：'))
            .append($('<span class="bulkFailWhy"></span>').text(failures[i].error)));
        }
      }
    });
  }

  function bulkDeleteDialog() {
    var items = selectedItems();
    if (!items.length) return;
    var question = '确定删除所选的 ' + items.length + ' 项?';
    $.confirm({
      title: '确认',
      type: 'red',
      content: '<div class="tavuQuestion"></div>',
      buttons: {
        yes: {
          text: '确认',
          btnClass: 'btn-red',
          action: function () {
            removeAll(items);
          }
        },
        no: {text: '取消'}
      },
      onContentReady: function () {
        this.$content.find('.tavuQuestion').text(question);
      }
    });
  }

  // One removal per entry, a few at a time; once the token has expired the rest are not sent.
  function removeAll(items) {
    var next = 0;
    var running = 0;
    var expired = false;
    var failures = [];
    function finished() {
      if (expired) {
        sessionExpired();
        return;
      }
      clearSelection();
      if (failures.length) failuresDialog('删除失败', '删除', failures);
      list();
    }
    function startMore() {
      while (running < BULK_PARALLEL && next < items.length && !expired) {
        removeOne(items[next++]);
      }
      if (running === 0) finished();
    }
    function removeOne(item) {
      running++;
      request('DELETE', '/tavu/rmfiles', [['filepath', item.path]]).fail(function (xhr) {
        if (xhr.status === 401) {
          expired = true;
        } else {
          failures.push({name: item.name, error: failureText(xhr), seq: item.seq});
          failures.sort(function (a, b) {
            return a.seq - b.seq;
          });
        }
      }).always(function () {
        running--;
        startMore();
      });
    }
    startMore();
  }

  function topElement(path) {
    var elements = pathElements(path);
    return elements.length ? elements[0] : '';
  }

  // Why the folder shown in the target dialog cannot take the entries, or '' when it can.
  function targetRefusal(kind, items, dir, reply) {
    if (Number(reply.virtualRoot) === 1) return '虚拟目录下不能进行文件操作！';
    if (!hasLetter(reply.currentMask, 'W')) return '没有该目录的写入权限';
    var verb = kind === 'move' ? '移动' : '复制';
    for (var i = 0; i < items.length; i++) {
      var path = items[i].path;
      if (parentOf(path) === dir) return '目标目录就是所选项目所在的目录';
      if (dir === path || dir.indexOf(path + '/') === 0) return '不能' + verb + '到所选目录自身或其子目录中';
      if (kind === 'move' && !hasLetter((items[i].entry || {}).mask, 'D') && topElement(path) !== topElement(dir)) {
        return '没有删除权限，所选项目只能在所在的共享目录内移动';
      }
    }
    return '';
  }

  // Browses the folders through the listing API, starting at the current one.
  function targetDialog(kind) {
    var items = selectedItems();
    if (!items.length) return;
    var verb = kind === 'move' ? '移动' : '复制';
    var shown = null;   // the folder whose listing is shown
    var usable = false;
    var generation = 0;
    var dialog;

    function browse(dir) {
      var mine = ++generation;
      usable = false;
      dialog.buttons.choose.disable();
      var content = dialog.$content;
      content.find('.targetHint').text('');
      content.find('.targetList').empty().append($('<div class="list-group-item text-muted"></div>').text('加载中...'));
      request('GET', '/tavu/files?filepath=' + dir).done(function (text) {
        if (mine !== generation) return;
        var reply = parseReply(text);
        var files = $.isArray(reply.files) ? reply.files : [];
        shown = dir;
        var elements = pathElements(dir);
        var names = [];
        for (var e = 0; e < elements.length; e++) names.push(safeDecode(elements[e]));
        content.find('.targetPath').text('目标目录：' + (names.length ? '/' + names.join('/') : '根目录'));
        var listEl = content.find('.targetList').empty();
        if (elements.length) {
          listEl.append($('<button type="button" class="list-group-item targetUp"></button>')
            .attr('data-dir', parentOf(dir))
            .append('<span class="glyphicon glyphicon-level-up"></span> ')
            .append(document.createTextNode('.. (返回上一层)')));
        }
        var folders = 0;
        for (var i = 0; i < files.length; i++) {
          if (!files[i].dir) continue;
          folders++;
          listEl.append($('<button type="button" class="list-group-item targetFolder"></button>')
            .attr('data-dir', dir + '/' + encodeURIComponent(String(files[i].name)))
            .append('<span class="glyphicon glyphicon-folder-close"></span> ')
            .append($('<span class="targetName"></span>').text(String(files[i].name))));
        }
        if (!folders) listEl.append($('<div class="list-group-item text-muted"></div>').text('没有子目录'));
        var refusal = targetRefusal(kind, items, dir, reply);
        content.find('.targetHint').text(refusal);
        usable = !refusal;
        if (usable) dialog.buttons.choose.enable();
      }).fail(function (xhr) {
        if (mine !== generation) return;
        if (xhr.status === 401) {
          dialog.close();
          sessionExpired();
          return;
        }
        content.find('.targetList').empty()
          .append($('<div class="list-group-item text-danger"></div>').text('读取目录失败：' + failureText(xhr)));
      });
    }

    dialog = $.confirm({
      title: verb + '到…',
      columnClass: 'col-md-6 col-md-offset-3 col-sm-8 col-sm-offset-2 col-xs-12',
      backgroundDismiss: false,
      content: '<div class="targetDialog"><div class="targetPath"></div>' +
        '<div class="list-group targetList"></div><div class="targetHint"></div></div>',
      buttons: {
        choose: {
          text: '选择此目录',
          btnClass: 'btn-blue',
          action: function () {
            if (!usable || shown === null) return false;
            transfer(kind, items, shown);
          }
        },
        cancel: {text: '取消'}
      },
      onContentReady: function () {
        // Content this simple may be ready before $.confirm has returned.
        dialog = this;
        this.$content.on('click', '.targetUp, .targetFolder', function (e) {
          e.preventDefault();
          browse($(this).attr('data-dir'));
        });
        browse(currentDir());
      }
    });
  }

  // One request with every entry; the answer tells, entry by entry, what was done.
  function transfer(kind, items, target) {
    var verb = kind === 'move' ? '移动' : '复制';
    var fields = [];
    for (var i = 0; i < items.length; i++) fields.push(['from', items[i].path]);
    fields.push(['to', target]);
    request('POST', '/tavu/' + kind, fields).done(function (text) {
      var reply = parseReply(text);
      var results = $.isArray(reply.results) ? reply.results : [];
      var failures = [];
      for (var r = 0; r < results.length; r++) {
        if (results[r] && results[r].done === true) continue;
        var name = r < items.length ? items[r].name : String(results[r] && results[r].from);
        failures.push({name: name, error: String((results[r] && results[r].error) || '操作失败')});
      }
      // Entries the answer does not name were not done either.
      for (var m = results.length; m < items.length; m++) failures.push({name: items[m].name, error: '操作失败'});
      clearSelection();
      if (failures.length) {
        failuresDialog(verb + '失败', verb, failures);
      } else {
        notice('已' + verb + ' ' + items.length + ' 项', 1500, 'green');
      }
      list();
    }).fail(function (xhr) {
      if (xhr.status === 401) {
        sessionExpired();
        return;
      }
      notice(verb + '失败：' + failureText(xhr), 4000);
      list();
    });
  }

  // The archive of a selection comes as an attachment to a form sent into a hidden frame, so
  // the browser downloads it as it streams and the page stays. Only a refusal loads the frame.
  function downloadSelected() {
    var items = selectedItems();
    if (!items.length) return;
    var frame = $('#bulkDownloadFrame');
    if (!frame.length) {
      frame = $('<iframe name="bulkDownloadFrame" id="bulkDownloadFrame" title="download" tabindex="-1"' +
        ' style="display:none"></iframe>').appendTo('body');
      frame.on('load', function () {
        var text = '';
        try {
          var doc = this.contentWindow.document;
          text = doc && doc.body ? $.trim(doc.body.textContent || '') : '';
        } catch (err) {
          return;
        }
        if (!text) return;
        var reply = parseReply(text);
        notice('下载失败：' + (typeof reply.error === 'string' && reply.error ? reply.error : text), 4000);
      });
    }
    var form = $('<form method="POST" action="/tavu/downloadfiles" enctype="multipart/form-data"' +
      ' target="bulkDownloadFrame" style="display:none"></form>');
    for (var i = 0; i < items.length; i++) form.append($('<input type="hidden" name="files">').val(items[i].path));
    var here = pathElements(currentDir());
    if (here.length) form.append($('<input type="hidden" name="name">').val(safeDecode(here[here.length - 1])));
    form.appendTo('body');
    form[0].submit();
    form.remove();
  }

  function bindSelection() {
    var all = $('<input type="checkbox" id="selectAll">').attr({'aria-label': '全选', title: '全选'});
    $('#nameCol').prepend(all);
    all.on('click', onSelectAll);
    $('#filelist').on('click', '.selectBox', onSelectBox);
    $('#delSelBtn').on('click', bulkDeleteDialog);
    $('#moveSelBtn').on('click', function () {
      targetDialog('move');
    });
    $('#copySelBtn').on('click', function () {
      targetDialog('copy');
    });
    $('#dlSelBtn').on('click', downloadSelected);
  }

  // ---------------------------------------------------------------- text editor

  // The line end a text is written with: that of its first line end. A text without any
  // gets CR LF.
  function lineEndOf(text) {
    var at = text.search(/[\r\n]/);
    if (at < 0) return '\r\n';
    if (text.charAt(at) === '\n') return '\n';
    return text.charAt(at + 1) === '\n' ? '\r\n' : '\r';
  }

  function editDialog(target) {
    var editing = false;
    var dirText = target.fromServer ? parentOf(target.path) : currentDir();
    var filename = lastElement(target.path);
    var lineEnd = '\r\n';
    var dialog = $.confirm({
      title: false,
      columnClass: 'col-xs-12',
      containerFluid: true,
      backgroundDismiss: false,
      closeIcon: false,
      content: '<textarea class="form-control editorArea" rows="3" readonly aria-label="文件内容">加载中...</textarea>',
      buttons: {
        save: {
          text: '保存',
          btnClass: 'btn-blue',
          isHidden: true,
          action: function () {
            var area = this.$content.find('.editorArea');
            // The text area hands its text back with LF line ends whatever the file had.
            var text = String(area.val()).replace(/\r\n|\r|\n/g, lineEnd);
            var self = this;
            request('POST', '/tavu/updatetext',
              [['text', text], ['filename', filename], ['filepath', dirText]],
              {exactText: true}).done(function () {
              notice('保存成功', 1200, 'green');
              if (wide()) {
                self.buttons.save.hide();
                editing = false;
              }
            }).fail(function (xhr) {
              changeDone(xhr, '创建失败！虚拟目录下不能进行文件操作！', '保存失败！请检查原因');
            });
            return false;
          }
        },
        close: {
          text: '关闭',
          action: function () {
            if (!editing) return true;
            var self = this;
            confirmDialog('当前正在编辑，确认关闭?', function () {
              self.close();
            });
            return false;
          }
        }
      },
    });
    request('GET', '/tavu/shared' + target.path + '?t=' + encodeURIComponent(String(new Date())), null, {
      cache: false
    }).done(function (text, status, xhr) {
      if (xhr.status !== 200) return;
      text = String(text);
      lineEnd = lineEndOf(text);
      var lines = text.split('\n').length - 1;
      var area = $('<textarea class="form-control editorArea" spellcheck="false"></textarea>')
        .attr({rows: lines + 3, 'aria-label': safeDecode(filename)}).val(text);
      dialog.$content.find('.editorArea').replaceWith(area);
      // Bytes that are not UTF-8 reach the text area as U+FFFD: saving would write those in
      // their place, so such a file is shown and not offered for saving.
      if (text.indexOf('\uFFFD') >= 0) {
        area.prop('readonly', true);
        area.before($('<p class="text-danger editorNotice" role="status"></p>')
          .text('该文件不是 UTF-8 编码的文本，只能查看，不能在此保存'));
        return;
      }
      if (wide()) {
        // Keys that only move the focus or the caret do not start an edit.
        area.on('keydown input', function (e) {
          var code = e.type === 'keydown' ? (e.which || e.keyCode) : 0;
          if (code === 9 || (code >= 16 && code <= 20) || code === 27 || (code >= 33 && code <= 40) ||
              (code >= 91 && code <= 93) || (code >= 112 && code <= 123)) return;
          if (!editing) {
            editing = true;
            dialog.buttons.save.show();
          }
        });
      } else {
        editing = true;
        dialog.buttons.save.show();
      }
    }).fail(function (xhr) {
      dialog.close();
      if (xhr.status === 401) {
        sessionExpired();
      } else {
        notice('读取文件失败');
      }
    });
  }

  // ---------------------------------------------------------------- QR code

  function openQr(target) {
    showQr(String(target.entry.name || lastElement(target.path)), absoluteDownloadLink(target.path), '');
  }

  // The dialog shows the code with the file's name and its link (and `note`, when given).
  function showQr(name, link, note) {
    qrLink = link;
    $('#qrName').text(name);
    $('#qrLinkText').text(link).attr('href', link);
    $('#qrNote').text(note || '').toggle(!!note);
    $('#btnCopyDlLink').attr('data-clipboard-text', qrLink);
    $('#qrModal').modal('show');
  }

  function drawQr() {
    if (!qrDrawer || !qrLink) return;
    qrDrawer.clear();
    qrDrawer.makeCode(qrLink);
    $('#qrcode').attr({title: qrLink, role: 'img', 'aria-label': '二维码：' + qrLink}).find('img').attr('alt', '');
  }

  // ---------------------------------------------------------------- share links

  var SHARE_LIFETIMES = [[3600, '1 小时'], [86400, '1 天'], [604800, '7 天'], [2592000, '30 天']];
  var SHARE_DEFAULT_LIFETIME = 604800;

  function shareAddress(url) {
    return window.location.protocol + '//' + window.location.host + url;
  }

  function shareDialog(target) {
    var name = String(target.entry.name || lastElement(target.path));
    var select = $('<select class="form-control" id="shareExpires"></select>');
    for (var i = 0; i < SHARE_LIFETIMES.length; i++) {
      select.append($('<option></option>').attr('value', String(SHARE_LIFETIMES[i][0]))
        .text(SHARE_LIFETIMES[i][1]).prop('selected', SHARE_LIFETIMES[i][0] === SHARE_DEFAULT_LIFETIME));
    }
    $.confirm({
      title: '分享',
      content: '<form class="shareForm" onsubmit="return false"></form>',
      onContentReady: function () {
        var form = this.$content.find('.shareForm');
        form.append($('<p class="shareName"></p>').text(name));
        form.append($('<div class="form-group"></div>')
          .append('<label for="shareExpires">有效期</label>', select));
        form.append($('<div class="form-group"></div>').append(
          '<label for="sharePassword">访问密码（可不填）</label>',
          '<input type="text" class="form-control" id="sharePassword" autocomplete="off">'));
      },
      buttons: {
        create: {
          text: '创建链接',
          btnClass: 'btn-blue',
          action: function () {
            var fields = [['path', target.path], ['expires', select.val()],
              ['password', this.$content.find('#sharePassword').val()]];
            request('POST', '/tavu/shares', fields).done(function (text) {
              var reply = parseReply(text);
              if (!reply.url) return notice('分享失败');
              showQr(name, shareAddress(String(reply.url)), '有效期至 ' + String(reply.expires || ''));
            }).fail(function (xhr) {
              changeDone(xhr, '没有分享权限', '分享失败');
            });
          }
        },
        cancel: {text: '取消'}
      }
    });
  }

  function shareRow(link, refresh) {
    var address = shareAddress(String(link.url));
    var tr = $('<tr class="shareLinkTr"></tr>').attr('data-token', String(link.token));
    tr.append($('<td></td>').append(
      $('<a target="_blank" rel="noopener"></a>').attr('href', address).text(String(link.path)),
      link.password ? $('<span class="glyphicon glyphicon-lock" role="img" title="有访问密码" aria-label="有访问密码"></span>') : ''));
    tr.append($('<td class="shareExpiresTd"></td>').text(String(link.expires)));
    var qr = $('<button type="button" class="btn btn-info btn-xs btnShareQr" title="扫码下载" aria-label="扫码下载"></button>')
      .append('<span class="glyphicon glyphicon-qrcode" aria-hidden="true"></span>').on('click', function () {
        showQr(String(link.name), address, '有效期至 ' + String(link.expires));
      });
    var revoke = $('<button type="button" class="btn btn-danger btn-xs btnRevoke">取消分享</button>')
      .on('click', function () {
        request('DELETE', '/tavu/shares', [['token', String(link.token)]]).done(refresh)
          .fail(function (xhr) {
            if (xhr.status === 404) refresh(); else changeDone(xhr, '', '取消分享失败');
          });
      });
    tr.append($('<td class="text-right"></td>').append(qr, ' ', revoke));
    return tr;
  }

  function mySharesDialog() {
    $.dialog({
      title: '我的分享',
      columnClass: 'col-md-8 col-md-offset-2 col-xs-12',
      content: '<div class="table-responsive"><table class="table table-condensed" id="mySharesTable">' +
        '<thead><tr><th>文件</th><th>有效期至</th><th></th></tr></thead><tbody></tbody></table></div>',
      onContentReady: function () {
        var body = this.$content.find('tbody');
        function refresh() {
          request('GET', '/tavu/shares').done(function (text) {
            var reply = parseReply(text);
            var links = $.isArray(reply.shares) ? reply.shares : [];
            body.empty();
            if (!links.length) body.append('<tr><td colspan="3" class="text-muted">没有分享</td></tr>');
            for (var i = 0; i < links.length; i++) body.append(shareRow(links[i], refresh));
          }).fail(function (xhr) {
            changeDone(xhr, '', '加载分享失败');
          });
        }
        refresh();
      }
    });
  }

  // ---------------------------------------------------------------- uploads

  var SPEED_WINDOW = 5000;  // ms of progress the speed is taken over
  var STATS_EVERY = 500;    // ms between two updates of the speed and time texts
  var RATE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  var listedMask = '';      // the account's mask on the listed folder: D offers "覆盖"
  // Files from this size on go through the resumable protocol where the browser has its
  // client: a cut line or a reload then costs only what was in flight.
  var RESUMABLE_FROM = 8 * 1024 * 1024;
  var RESUMABLE_CHUNK = 64 * 1024 * 1024;
  // Pauses before the attempts after a network error; progress starts the list again, so
  // only a line that stays down for minutes ends an upload.
  var RESUMABLE_RETRIES = [0, 1000, 3000, 5000, 10000, 20000, 30000, 60000, 60000];

  function progressBody() {
    return $('#progressModal .modal-body');
  }

  function footerButton() {
    return $('#progressModal .uploadFooterBtn');
  }

  function setFooterIdle() {
    footerButton().removeClass('cancelling').empty().text('关闭');
  }

  function setFooterBusy() {
    footerButton().addClass('cancelling').empty()
      .append('<span class="glyphicon glyphicon-remove"></span>')
      .append(document.createTextNode(' 取消'));
  }

  function openProgress() {
    var modal = $('#progressModal');
    modal.find('.uploadFooter').remove();
    progressBody().empty();
    var btn = $('<button type="button" class="btn btn-default uploadFooterBtn cancelling"></button>')
      .append('<span class="glyphicon glyphicon-remove"></span>')
      .append(document.createTextNode(' 取消'));
    modal.find('.modal-content').append($('<div class="modal-footer uploadFooter"></div>').append(btn));
    btn.on('click', function () {
      if (btn.hasClass('cancelling')) {
        cancelUploads();
      } else {
        modal.modal('hide');
      }
    });
    // A dialog still closing would take the new rows with it: it opens again once closed.
    if (modal.data('tavuClosing')) {
      modal.data('tavuReopen', true);
    } else {
      modal.modal({backdrop: 'static', keyboard: false, show: true});
    }
  }

  // "12.3 MB": the speed and the total count in steps of 1024 with one decimal, so that the
  // figures move smoothly while an upload runs.
  function byteText(n) {
    var p = 0;
    while (p < RATE_UNITS.length - 1 && n >= Math.pow(1024, p + 1)) p++;
    var value = n / Math.pow(1024, p);
    return (p === 0 ? String(Math.round(value)) : value.toFixed(1)) + ' ' + RATE_UNITS[p];
  }

  function durationText(seconds) {
    var s = Math.max(1, Math.ceil(seconds));
    if (s < 60) return s + '秒';
    if (s < 3600) return Math.floor(s / 60) + '分' + (s % 60) + '秒';
    return Math.floor(s / 3600) + '小时' + Math.floor(s % 3600 / 60) + '分';
  }

  function nowMs() {
    return new Date().getTime();
  }

  // The bytes of one upload (or of all) over time. The speed is that of the last few
  // seconds: a stall shows soon, and a burst at the start does not promise too much.
  function newMeter(size) {
    return {size: size, loaded: 0, samples: []};
  }

  function meterSample(meter) {
    var t = nowMs();
    var s = meter.samples;
    s.push([t, meter.loaded]);
    while (s.length > 2 && t - s[1][0] >= SPEED_WINDOW) s.shift();
  }

  function meterSet(meter, loaded) {
    // A retry may start again below what was counted: the old samples would lie.
    if (loaded < meter.loaded) meter.samples = [];
    meter.loaded = loaded;
    meterSample(meter);
  }

  // Bytes per second, or -1 while too little time has passed to tell.
  function meterSpeed(meter) {
    var s = meter.samples;
    if (s.length < 2) return -1;
    var span = s[s.length - 1][0] - s[0][0];
    if (span < 1000) return -1;
    return Math.max(0, s[s.length - 1][1] - s[0][1]) * 1000 / span;
  }

  function drawMeter(stats, meter) {
    var speed = meterSpeed(meter);
    var left = meter.size - meter.loaded;
    stats.find('.uploadSpeed').text(speed < 0 ? '' : byteText(speed) + '/s');
    stats.find('.uploadLeft').text(speed > 0 && left > 0 ? '剩余 ' + durationText(left / speed) : '');
  }

  function statsLine() {
    return $('<div class="uploadStats"></div>')
      .append('<span class="uploadSpeed"></span> <span class="uploadLeft"></span>');
  }

  // A row for the upload of `name`; in place of `replacing` when given, else at the end.
  // A progress bar that screen readers can name and read; its text is its value.
  function progressBar(kind, label) {
    return $('<div class="progress-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100"' +
      ' aria-valuenow="0" style="width:0%">0%</div>').addClass(kind).attr('aria-label', label);
  }

  function setProgress(bar, pct, text) {
    return bar.css('width', pct + '%').attr('aria-valuenow', String(pct)).text(text === undefined ? pct + '%' : text);
  }

  // Each row is a polite live region: its name, and how its upload ended, are read out.
  function uploadRow(name, size, replacing) {
    var row = $('<div class="uploadRow" role="status"></div>');
    row.append($('<div class="uploadName"></div>')
      .append('<span class="glyphicon glyphicon-upload"></span> ')
      .append($('<span class="uploadFileName"></span>').text(name))
      .append($('<span class="uploadSize"></span>').text(' (' + sizeText(size) + ')')));
    row.append($('<div class="progress"></div>').append(progressBar('progress-bar-striped active', name)));
    row.append(statsLine());
    if (replacing) {
      replacing.replaceWith(row);
    } else {
      progressBody().append(row);
    }
    return row;
  }

  function totalRow() {
    var row = $('<div class="uploadTotal" role="status"></div>');
    row.append($('<div class="uploadName"></div>')
      .append($('<span class="uploadTotalLabel"></span>').text('总计'))
      .append(' ')
      .append('<span class="uploadTotalBytes"></span>'));
    row.append($('<div class="progress"></div>').append(progressBar('progress-bar-info', '总计')));
    row.append(statsLine());
    progressBody().prepend(row);
    return row;
  }

  function errorRow(name, message) {
    var row = $('<div class="uploadRow uploadError" role="status"></div>');
    row.append($('<div class="uploadName"></div>')
      .append('<span class="glyphicon glyphicon-remove"></span> ')
      .append($('<span class="uploadFileName"></span>').text(name)));
    row.append($('<div class="progress"></div>').append(setProgress(progressBar('progress-bar-danger', name), 100, message)));
    progressBody().append(row);
    return row;
  }

  function markRowFailed(row, message) {
    row.addClass('uploadError');
    row.find('.glyphicon').removeClass('glyphicon-upload').addClass('glyphicon-remove');
    setProgress(row.find('.progress-bar').removeClass('progress-bar-striped active progress-bar-success')
      .addClass('progress-bar-danger'), 100, message);
    row.find('.uploadStats').remove();
  }

  function markRowDone(row) {
    row.addClass('uploadDone');
    row.find('.glyphicon').removeClass('glyphicon-upload').addClass('glyphicon-ok');
    setProgress(row.find('.progress-bar').removeClass('progress-bar-striped active')
      .addClass('progress-bar-success'), 100, '上传成功');
    row.find('.uploadStats').remove();
  }

  // running: the uploads under way (each with cancel()); jobs: every upload started, for the
  // speed texts and the total; waitingBytes: the size of the files not yet started.
  function newUploadSession() {
    return {
      running: [], pending: true, stopped: false, finishedAny: false,
      jobs: [], waitingBytes: 0, total: null, totalRow: null, ticker: null
    };
  }

  // The total counts the files that are or will be uploaded; refused and failed ones leave it.
  function drawTotal(session) {
    if (!session.totalRow) return;
    var size = session.waitingBytes;
    var loaded = 0;
    for (var i = 0; i < session.jobs.length; i++) {
      var job = session.jobs[i];
      if (job.outcome && job.outcome !== 'done') continue;
      size += job.meter.size;
      loaded += job.meter.loaded;
    }
    session.total.size = size;
    meterSet(session.total, loaded);
    var row = session.totalRow;
    var pct = size > 0 ? Math.floor(loaded * 100 / size) : 100;
    row.find('.uploadTotalBytes').text(byteText(loaded) + ' / ' + byteText(size));
    setProgress(row.find('.progress-bar'), pct);
    drawMeter(row.find('.uploadStats'), session.total);
  }

  function drawStats(session) {
    if (session !== upload) return;
    for (var i = 0; i < session.running.length; i++) {
      var job = session.running[i];
      meterSample(job.meter);
      drawMeter(job.row.find('.uploadStats'), job.meter);
    }
    drawTotal(session);
  }

  function startTicker(session) {
    if (session.ticker === null) {
      session.ticker = window.setInterval(function () {
        drawStats(session);
      }, STATS_EVERY);
    }
  }

  function stopTicker(session) {
    if (session.ticker !== null) {
      window.clearInterval(session.ticker);
      session.ticker = null;
    }
  }

  // Called whenever an upload ends or the queue has been walked.
  function checkUploadsDone(session) {
    if (session.running.length > 0 || session.pending) return;
    stopTicker(session);
    if (session !== upload) {
      // The dialog was closed while uploads went on: the listing still shows their result.
      if (session.finishedAny) {
        session.finishedAny = false;
        list();
      }
      return;
    }
    drawTotal(session);
    setFooterIdle();
    if (!session.finishedAny) return;
    session.finishedAny = false;
    list();
    if (!progressBody().find('.uploadError').length) {
      window.setTimeout(function () {
        if (upload === session && session.running.length === 0 && !session.pending) {
          $('#progressModal').modal('hide');
        }
      }, 2000);
    }
  }

  // A name that exists: where the account may delete, the row offers to upload the file
  // again in the place of the old one.
  function offerReplace(session, row, file, folder) {
    if (!hasLetter(listedMask, 'D')) return;
    var btn = $('<button type="button" class="btn btn-warning btn-xs uploadReplace"></button>')
      .text('覆盖');
    row.find('.uploadName').append(document.createTextNode(' '), btn);
    btn.on('click', function () {
      btn.remove();
      setFooterBusy();
      startUpload(session, file, folder, true, row);
    });
  }

  // The end of one upload, told once: outcome is 'done', 'cancelled', 'expired', 'forbidden',
  // 'exists' or 'failed'.
  function endUpload(session, job, outcome) {
    if (job.outcome) return;
    job.outcome = outcome;
    var at = $.inArray(job, session.running);
    if (at >= 0) session.running.splice(at, 1);
    session.finishedAny = true;
    var row = job.row;
    if (outcome === 'done') {
      job.meter.loaded = job.meter.size;
      markRowDone(row);
    } else if (outcome === 'cancelled') {
      markRowFailed(row, '已取消');
    } else if (outcome === 'expired') {
      markRowFailed(row, '登录状态已过期，请重新登录');
      sessionExpired();
    } else if (outcome === 'forbidden') {
      markRowFailed(row, '虚拟目录下不能进行文件操作！');
    } else if (outcome === 'exists') {
      markRowFailed(row, '文件已存在！');
      offerReplace(session, row, job.file, job.folder);
    } else {
      markRowFailed(row, '上传失败');
    }
    checkUploadsDone(session);
  }

  function startMultipart(session, job) {
    var fields = [['folder', job.folder]];
    // Before the file, so that the server knows it when the file's bytes arrive.
    if (job.overwrite) fields.push(['overwrite', '1']);
    fields.push(['file', job.file]);
    var xhr = request('POST', '/tavu/upload', fields, {
      xhr: function () {
        var x = $.ajaxSettings.xhr();
        if (x.upload) {
          x.upload.addEventListener('progress', function (e) {
            if (e.lengthComputable && e.total) job.progress(e.loaded / e.total);
          }, false);
        }
        return x;
      }
    });
    job.cancel = function () {
      job.cancelled = true;
      xhr.abort();
    };
    xhr.always(function () {
      var status = xhr.status;
      if (job.cancelled) {
        endUpload(session, job, 'cancelled');
      } else if (status === 201) {
        endUpload(session, job, 'done');
      } else if (status === 401) {
        endUpload(session, job, 'expired');
      } else if (status === 403) {
        endUpload(session, job, 'forbidden');
      } else {
        endUpload(session, job, 'failed');
      }
    });
  }

  // The client of the resumable protocol needs promises and URL besides what it checks itself.
  function resumableSupported() {
    var tus = window.tus;
    return !!(tus && tus.Upload && tus.isSupported && window.Promise && typeof window.URL === 'function');
  }

  // The folder as the resumable protocol's metadata carries it: the plain virtual path (the
  // metadata is base64 already), "/" for the root.
  function plainFolder(folder) {
    var plain = safeDecode(folder);
    return plain ? plain : '/';
  }

  // Answers that say something about the upload itself would only come again; network errors,
  // a lock and the server's own failures are worth another attempt. A 409 on creation is a
  // name that exists; on a PATCH, an offset the client must ask for again.
  function resumableRetry(err) {
    var res = err && err.originalResponse;
    var status = res ? res.getStatus() : 0;
    if (status === 409) return !!err.originalRequest && err.originalRequest.getMethod() !== 'POST';
    return status === 0 || status === 423 || status >= 500;
  }

  function resumableOutcome(err) {
    var res = err && err.originalResponse;
    var status = res ? res.getStatus() : 0;
    if (status === 409 && err.originalRequest && err.originalRequest.getMethod() === 'POST') {
      return 'exists';
    }
    if (status === 401) return 'expired';
    if (status === 403) return 'forbidden';
    return 'failed';
  }

  // The stored entry of an unfinished upload is found again by this key: the same file for the
  // same account, folder and kind of upload after a reload.
  function resumableKey(job, endpoint, folder) {
    var f = job.file;
    return ['tavu', endpoint, currentUser, folder, f.name, f.type, f.size, f.lastModified,
      job.overwrite ? 'overwrite' : 'new'].join('|');
  }

  function startResumable(session, job) {
    var endpoint = window.location.protocol + '//' + window.location.host + '/tavu/tus/';
    var folder = plainFolder(job.folder);
    var metadata = {filename: job.file.name, folder: folder};
    if (job.overwrite) metadata.overwrite = '1';
    var key = resumableKey(job, endpoint, folder);
    var up = new window.tus.Upload(job.file, {
      endpoint: endpoint,
      chunkSize: RESUMABLE_CHUNK,
      retryDelays: RESUMABLE_RETRIES,
      metadata: metadata,
      removeFingerprintOnSuccess: true,
      fingerprint: function () {
        return window.Promise.resolve(key);
      },
      onShouldRetry: resumableRetry,
      onProgress: function (sent, total) {
        if (total) job.progress(sent / total);
      },
      onSuccess: function () {
        endUpload(session, job, 'done');
      },
      onError: function (err) {
        endUpload(session, job, resumableOutcome(err));
      }
    });
    // Cancelling ends the upload on the server too, which drops what it has of it.
    job.cancel = function () {
      job.cancelled = true;
      up.abort(true)['catch'](function () {
        // an upload that was never created, or a server out of reach: its data expires there
      });
      endUpload(session, job, 'cancelled');
    };
    function begin(previous) {
      if (job.cancelled) return;
      var newest = null;
      var newestMade = 0;
      for (var i = 0; previous && i < previous.length; i++) {
        var made = Date.parse(previous[i].creationTime) || 0;
        if (!newest || made > newestMade) {
          newest = previous[i];
          newestMade = made;
        }
      }
      if (newest) up.resumeFromPreviousUpload(newest);
      up.start();
    }
    up.findPreviousUploads().then(begin, function () {
      begin([]);
    });
  }

  // overwrite: put the file in the place of one of its name; replacing: the row to take over.
  function startUpload(session, file, folder, overwrite, replacing) {
    var row = uploadRow(file.name, file.size, replacing);
    var bar = row.find('.progress-bar');
    var job = {
      file: file, folder: folder, overwrite: !!overwrite, row: row, meter: newMeter(file.size),
      outcome: null
    };
    // share: the part of the file sent so far, 0 to 1.
    job.progress = function (share) {
      setProgress(bar, Math.floor(share * 100));
      meterSet(job.meter, Math.min(file.size, share * file.size));
    };
    session.jobs.push(job);
    session.running.push(job);
    meterSample(job.meter);
    startTicker(session);
    if (file.size >= RESUMABLE_FROM && resumableSupported()) {
      startResumable(session, job);
    } else {
      startMultipart(session, job);
    }
  }

  function cancelUploads() {
    var session = upload;
    if (!session) return;
    session.stopped = true;
    session.pending = false;
    var running = session.running.slice(0);
    for (var i = 0; i < running.length; i++) running[i].cancel();
    setFooterIdle();
  }

  // Existence check, then upload without waiting; calls next(false) when the rest must stop.
  function uploadOne(session, file, folder, next) {
    if (file.size > MAX_UPLOAD_SIZE) {
      errorRow(file.name, '超出最大文件大小限制： ' + sizeText(MAX_UPLOAD_SIZE));
      next(true);
      return;
    }
    var check = request('GET', '/tavu/exist?file=' + folder + '/' + encodeURIComponent(file.name));
    check.always(function () {
      if (session.stopped) {
        next(false);
        return;
      }
      var status = check.status;
      if (status === 201) {
        offerReplace(session, errorRow(file.name, '文件已存在！'), file, folder);
      } else if (status === 401) {
        session.stopped = true;
        $('#progressModal').modal('hide');
        sessionExpired();
        next(false);
        return;
      } else if (status === 403) {
        errorRow(file.name, '虚拟目录下不能进行文件操作！');
      } else {
        startUpload(session, file, folder);
      }
      next(true);
    });
  }

  // items: [{file: File, folder: encoded target folder, makeDir: create the folder first}],
  // or {unreadable: path} for a dropped file the browser could not read.
  function runUploads(items) {
    var session = newUploadSession();
    upload = session;
    openProgress();
    for (var i = 0; i < items.length; i++) {
      if (items[i].file) session.waitingBytes += Number(items[i].file.size) || 0;
    }
    if (items.length > 1) {
      session.total = newMeter(session.waitingBytes);
      session.totalRow = totalRow();
      drawTotal(session);
    }
    var index = 0;
    function step(goOn) {
      if (!goOn || session.stopped || index >= items.length) {
        session.pending = false;
        session.waitingBytes = 0;
        checkUploadsDone(session);
        return;
      }
      var item = items[index++];
      if (!item.file) {
        errorRow(item.unreadable, '无法读取');
        step(true);
        return;
      }
      session.waitingBytes -= Number(item.file.size) || 0;
      if (item.makeDir) {
        request('POST', '/tavu/newdir', [['filepath', item.folder]]).always(function () {
          if (session.stopped) {
            step(false);
            return;
          }
          uploadOne(session, item.file, item.folder, step);
        });
      } else {
        uploadOne(session, item.file, item.folder, step);
      }
    }
    step(true);
  }

  function uploadFiles(fileList) {
    if (!fileList || !fileList.length) return;
    var folder = currentDir();
    var items = [];
    for (var i = 0; i < fileList.length; i++) items.push({file: fileList[i], folder: folder});
    runUploads(items);
  }

  function pickedPath(file) {
    return String(file.webkitRelativePath || file.relativePath || file.name);
  }

  function dirOfPath(path) {
    var cut = path.lastIndexOf('/');
    return cut < 0 ? '' : path.substring(0, cut);
  }

  // found: [{file, path}], path being the file's place below `base` ("album/inner/b.txt").
  // Each file goes to its folder, which the first of its files makes on the way.
  function folderItems(found, base) {
    var items = [];
    var previous = null;
    for (var j = 0; j < found.length; j++) {
      var rel = dirOfPath(found[j].path);
      var folder = rel ? base + '/' + encodeURIComponent(rel) : base;
      items.push({file: found[j].file, folder: folder, makeDir: rel !== previous && rel !== ''});
      previous = rel;
    }
    return items;
  }

  function uploadFolder(fileList) {
    if (!fileList || !fileList.length) return;
    var first = pickedPath(fileList[0]);
    var top = first.split('/')[0];
    if (!top || first.indexOf('/') < 0) {
      uploadFiles(fileList);
      return;
    }
    var base = currentDir();
    var found = [];
    for (var i = 0; i < fileList.length; i++) found.push({file: fileList[i], path: pickedPath(fileList[i])});
    request('POST', '/tavu/newdir', [['filepath', base + '/' + encodeURIComponent(top)]]).done(function () {
      runUploads(folderItems(found, base));
    }).fail(function (xhr) {
      if (xhr.status === 401) {
        sessionExpired();
      } else {
        notice('操作失败，是否该目录已存在？', 3000);
      }
    });
  }

  // The entries of a dropped directory. A reader hands them out in batches (a hundred at a
  // time in some browsers) until it answers an empty one.
  function readAllEntries(dirEntry, done) {
    var reader = dirEntry.createReader();
    var all = [];
    function more() {
      reader.readEntries(function (batch) {
        if (!batch || !batch.length) {
          done(all, false);
          return;
        }
        for (var i = 0; i < batch.length; i++) all.push(batch[i]);
        more();
      }, function () {
        done(all, true);
      });
    }
    more();
  }

  // Adds the files under `entry` to out.found as {file, path}, a directory's own files before
  // its sub-folders, so that the files of one folder follow each other as a picker lists
  // them; what cannot be read goes to out.unreadable.
  function collectEntry(entry, path, out, done) {
    if (entry.isFile) {
      entry.file(function (file) {
        out.found.push({file: file, path: path});
        done();
      }, function () {
        out.unreadable.push(path);
        done();
      });
      return;
    }
    if (!entry.isDirectory) {
      done();
      return;
    }
    readAllEntries(entry, function (children, broken) {
      if (broken) out.unreadable.push(path);
      var ordered = [];
      var dirs = [];
      for (var i = 0; i < children.length; i++) (children[i].isDirectory ? dirs : ordered).push(children[i]);
      ordered = ordered.concat(dirs);
      var index = 0;
      (function next() {
        if (index >= ordered.length) {
          done();
          return;
        }
        var child = ordered[index++];
        collectEntry(child, path + '/' + child.name, out, next);
      })();
    });
  }

  // Dropped folders arrive as the folder picker sends them: each top folder is made first
  // (one that exists already is left out, as the picker refuses it), then the files follow
  // in their sub-folders. Dropped files beside them go to the current folder.
  function uploadDropped(entries) {
    var base = currentDir();
    var out = {found: [], unreadable: []};
    var tops = [];
    var index = 0;
    (function walk() {
      if (index >= entries.length) {
        makeTops(0, {});
        return;
      }
      var entry = entries[index++];
      if (entry.isDirectory) tops.push(entry.name);
      collectEntry(entry, entry.name, out, walk);
    })();

    function makeTops(at, refused) {
      if (at < tops.length) {
        request('POST', '/tavu/newdir', [['filepath', base + '/' + encodeURIComponent(tops[at])]])
          .done(function () {
            makeTops(at + 1, refused);
          }).fail(function (xhr) {
            if (xhr.status === 401) {
              sessionExpired();
              return;
            }
            refused[tops[at]] = true;
            makeTops(at + 1, refused);
          });
        return;
      }
      var kept = [];
      var anyRefused = false;
      for (var i = 0; i < out.found.length; i++) {
        var top = out.found[i].path.split('/')[0];
        if (out.found[i].path.indexOf('/') >= 0 && refused.hasOwnProperty(top)) {
          anyRefused = true;
        } else {
          kept.push(out.found[i]);
        }
      }
      for (var name in refused) {
        if (refused.hasOwnProperty(name)) anyRefused = true;
      }
      if (anyRefused) notice('操作失败，是否该目录已存在？', 3000);
      var items = folderItems(kept, base);
      for (var u = 0; u < out.unreadable.length; u++) items.push({unreadable: out.unreadable[u]});
      if (items.length) {
        runUploads(items);
      } else if (tops.length) {
        list();  // only empty folders: they were made
      }
    }
  }

  // The entries of a drop when it holds a folder; null when it holds files only or the
  // browser cannot tell (the plain file list then serves). Asked at once: the items of a
  // drop are gone once its handler has returned.
  function droppedFolders(dt) {
    var items = dt.items;
    if (!items || !items.length || typeof items[0].webkitGetAsEntry !== 'function') return null;
    var entries = [];
    var anyDir = false;
    for (var i = 0; i < items.length; i++) {
      if (items[i].kind !== 'file') continue;
      var entry = items[i].webkitGetAsEntry();
      if (!entry) continue;
      if (entry.isDirectory) anyDir = true;
      entries.push(entry);
    }
    return anyDir ? entries : null;
  }

  function resetPicker(input) {
    try {
      input.value = '';
    } catch (e) {
      // very old browsers: replace the input by a fresh copy
    }
    if (input.value) {
      var fresh = $(input).clone(true);
      $(input).replaceWith(fresh);
    }
  }

  // ---------------------------------------------------------------- drag and drop

  var dragDepth = 0;

  function dragHasFiles(e) {
    var dt = e.originalEvent && e.originalEvent.dataTransfer;
    if (!dt || !dt.types) return false;
    for (var i = 0; i < dt.types.length; i++) {
      if (dt.types[i] === 'Files') return true;
    }
    return false;
  }

  function dragLook(on) {
    $('body').toggleClass('tavuDragging', !!on);
  }

  // Files are taken only where the toolbar offers uploads; elsewhere the drag shows the
  // no-drop cursor, and a drop is swallowed so that the browser does not open the file
  // in place of the page.
  function setDropEffect(e, allowed) {
    var dt = e.originalEvent && e.originalEvent.dataTransfer;
    if (!dt) return;
    try {
      dt.dropEffect = allowed ? 'copy' : 'none';
    } catch (err) {
      // old browsers have a read-only dropEffect
    }
  }

  function dropAllowed() {
    return uploadsShown && $('#filelist').length > 0;
  }

  function bindDragAndDrop() {
    $(document).on('dragenter', function (e) {
      if (!dragHasFiles(e)) return;
      e.preventDefault();
      setDropEffect(e, dropAllowed());
      dragDepth++;
      dragLook(dropAllowed());
    }).on('dragover', function (e) {
      if (!dragHasFiles(e)) return;
      e.preventDefault();
      setDropEffect(e, dropAllowed());
      dragLook(dropAllowed());
    }).on('dragleave', function (e) {
      if (!dragHasFiles(e)) return;
      dragDepth = Math.max(0, dragDepth - 1);
      if (dragDepth === 0) dragLook(false);
    }).on('drop', function (e) {
      var dt = e.originalEvent && e.originalEvent.dataTransfer;
      dragDepth = 0;
      dragLook(false);
      if (!dt || !dt.files || !dt.files.length) return;
      e.preventDefault();
      if (!dropAllowed()) return;
      var folders = droppedFolders(dt);
      if (folders) {
        uploadDropped(folders);
      } else {
        uploadFiles(dt.files);
      }
    });
  }

  // ---------------------------------------------------------------- keyboard and dialogs

  var FOCUSABLE = 'a[href], area[href], button, input, select, textarea, [tabindex]';
  var ROW_CONTROLS = ['fileLink', 'selectBox', 'btnDownload', 'btnDlDir', 'btnQr', 'btnShare', 'btnRename',
    'btnEdit', 'btnDelete', 'hitFolder'];

  function tabbables(container) {
    return $(container).find(FOCUSABLE).filter(function () {
      if (this.disabled || this.getAttribute('tabindex') === '-1' || this.type === 'hidden') return false;
      return $(this).is(':visible');
    });
  }

  // The dialog that holds the keyboard: the newest jquery-confirm box, else an open modal.
  // The viewer keeps the focus by itself.
  function topDialog() {
    if ($('.tv-viewer:visible').length) return null;
    var boxes = $('.jconfirm .jconfirm-box');
    if (boxes.length) return boxes.last()[0];
    var modals = $('.modal.in');
    return modals.length ? modals.last()[0] : null;
  }

  // Tab and Shift+Tab go round the controls of the open dialog.
  function trapTab(e) {
    var dialog = topDialog();
    if (!dialog) return;
    var list = tabbables(dialog);
    if (!list.length) {
      e.preventDefault();
      dialog.focus();
      return;
    }
    var active = document.activeElement;
    var inside = active !== dialog && $.contains(dialog, active);
    if (e.shiftKey && (!inside || active === list[0])) {
      e.preventDefault();
      list[list.length - 1].focus();
    } else if (!e.shiftKey && (!inside || active === list[list.length - 1])) {
      e.preventDefault();
      list[0].focus();
    }
  }

  // Where the focus is in the table, so that it can come back to the same control of the same
  // row (or of the row in its place) once the rows are drawn again.
  function focusMemo(el) {
    if (!el || !$.contains(document.getElementById('filelist') || document.body, el)) return null;
    var tr = $(el).closest('tr.fileitemTr');
    if (!tr.length) return null;
    var kind = 'fileLink';
    for (var i = 0; i < ROW_CONTROLS.length; i++) {
      if ($(el).hasClass(ROW_CONTROLS[i])) kind = ROW_CONTROLS[i];
    }
    return {path: $.data(tr[0], 'path'), kind: kind, index: shownRows().index(tr)};
  }

  function restoreFocus(memo) {
    if (!memo) return;
    var rows = shownRows();
    if (!rows.length) return;
    var tr = null;
    rows.each(function () {
      if ($.data(this, 'path') === memo.path) tr = this;
    });
    if (!tr) tr = rows[Math.max(0, Math.min(memo.index, rows.length - 1))];
    var target = $(tr).find('.' + memo.kind).filter(':visible');
    if (!target.length) target = $(tr).find('.fileLink');
    target.first().focus();
  }

  function focusLost() {
    var active = document.activeElement;
    return !active || active === document.body || !$.contains(document, active);
  }

  // Links and labels that act as buttons answer Enter and Space as buttons do; a link with an
  // address follows it on Enter by itself.
  function pressOnKey(e) {
    var code = e.which || e.keyCode;
    if ((code !== 13 && code !== 32) || e.altKey || e.ctrlKey || e.metaKey) return;
    var el = this;
    if (el.tagName === 'BUTTON' || el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') return;
    if (code === 13 && el.tagName === 'A' && el.getAttribute('href')) return;
    e.preventDefault();
    el.click();
  }

  function bindKeyboard() {
    $(document).on('keydown', '[role="button"], label.btn[tabindex], .dropdown-menu a, .jconfirm-closeIcon', pressOnKey);
    $(document).on('keydown', function (e) {
      var code = e.which || e.keyCode;
      if (code === 9 && !e.isDefaultPrevented()) trapTab(e);
      // Escape closes a dialog that may be closed by a click beside it, also while it is
      // still opening and the focus has not moved in yet.
      var top = code === 27 ? topDialog() : null;
      if (top && $(top).hasClass('modal') && top !== e.target && !$.contains(top, e.target)) {
        var modal = $(top).data('bs.modal');
        if (modal && modal.options.keyboard) $(top).modal('hide');
      }
    });

    // Bootstrap's dialogs keep the focus, except for a notice opened over them.
    var Modal = $.fn.modal && $.fn.modal.Constructor;
    if (Modal) {
      Modal.prototype.enforceFocus = function () {
        var modal = this;
        $(document).off('focusin.bs.modal').on('focusin.bs.modal', function (e) {
          var el = modal.$element[0];
          if (document !== e.target && el !== e.target && !$.contains(el, e.target) &&
              !$(e.target).closest('.jconfirm, .tv-viewer').length) {
            modal.$element.trigger('focus');
          }
        });
      };
    }
    // Open, a dialog is shown to screen readers as modal; closed, it is hidden again and the
    // focus goes back where it was.
    $(document).on('show.bs.modal', '.modal', function (e) {
      if (e.target !== this) return;
      var modal = $(this);
      if (!modal.hasClass('in')) {
        modal.data('tavuOpener', document.activeElement).data('tavuMemo', focusMemo(document.activeElement));
      }
      modal.removeAttr('aria-hidden').attr('aria-modal', 'true');
    }).on('hide.bs.modal', '.modal', function (e) {
      if (e.target === this) $(this).attr('aria-hidden', 'true').removeAttr('aria-modal');
    }).on('hidden.bs.modal', '.modal', function (e) {
      if (e.target !== this) return;
      var modal = $(this);
      var back = modal.data('tavuOpener');
      modal.removeData('tavuOpener');
      if (topDialog()) return;
      if (back && back.focus && $.contains(document, back) && $(back).is(':visible')) {
        back.focus();
      } else if (focusLost()) {
        restoreFocus(modal.data('tavuMemo'));
      }
    });
    // A jquery-confirm box focuses itself on opening and gives the focus back on closing;
    // when the row it came from was drawn anew meanwhile, the new row takes it.
    if (window.jconfirm) {
      window.jconfirm.defaults = $.extend(window.jconfirm.defaults || {}, {
        onOpenBefore: function () {
          this.$jconfirmBox.attr('aria-modal', 'true');
          if (this.$closeIcon) this.$closeIcon.attr({role: 'button', tabindex: '0', title: '关闭', 'aria-label': '关闭'});
          this.tavuFocus = focusMemo(document.activeElement);
        },
        onDestroy: function () {
          if (focusLost() && !topDialog()) restoreFocus(this.tavuFocus);
        }
      });
    }
    // A choice in the search menu gives the focus back to the menu's button.
    $('#searchCtrl').on('hidden.bs.dropdown', function () {
      var active = document.activeElement;
      if (focusLost() || $(this).find('.dropdown-menu').has(active).length) $('#searchMenuBtn').focus();
    });
  }

  // ---------------------------------------------------------------- start-up

  function folderPickerSupported() {
    var input = document.createElement('input');
    input.type = 'file';
    var props = ['webkitdirectory', 'mozdirectory', 'odirectory', 'msdirectory', 'directory'];
    for (var i = 0; i < props.length; i++) {
      if (props[i] in input) return true;
    }
    return false;
  }

  function bindPage() {
    var qrElement = document.getElementById('qrcode');
    if (qrElement && window.QRCode) {
      qrDrawer = new window.QRCode(qrElement, {
        width: 268,
        height: 268,
        correctLevel: window.QRCode.CorrectLevel.L
      });
    }

    var stored = storageGet('searchMode');
    changeSearchMode(stored === '2' ? 2 : 1);

    var user = readCookie('user');
    setUserLabel(user);

    var copyBtn = $('#qrModal #btnCopyDlLink');
    if (copyBtn.length && window.Clipboard) {
      if (window.Clipboard.isSupported && !window.Clipboard.isSupported()) {
        copyBtn.hide();
      } else {
        var clip = new window.Clipboard('#btnCopyDlLink', {
          container: document.getElementById('qrModal'),
          text: function () {
            return qrLink;
          }
        });
        clip.on('success', function () {
          var label = copyBtn.attr('data-label') || copyBtn.text();
          copyBtn.attr('data-label', label).text('已复制');
          window.setTimeout(function () {
            copyBtn.text(label);
          }, 1500);
        });
        clip.on('error', function () {
          notice('复制失败，请联系管理员');
        });
      }
    } else if (copyBtn.length) {
      copyBtn.hide();
    }

    var dirInput = $('#uploadDirInput');
    if (!folderPickerSupported()) {
      $('#uploadDirBtn').remove();
    } else if (dirInput.length) {
      dirInput.attr({webkitdirectory: '', mozdirectory: '', directory: ''});
    }

    $(document).on('change', '#uploadFileInput', function () {
      var files = this.files;
      var chosen = [];
      for (var i = 0; files && i < files.length; i++) chosen.push(files[i]);
      resetPicker(this);
      uploadFiles(chosen);
    });
    $(document).on('change', '#uploadDirInput', function () {
      var files = this.files;
      var chosen = [];
      for (var i = 0; files && i < files.length; i++) chosen.push(files[i]);
      resetPicker(this);
      uploadFolder(chosen);
    });
    $('#progressModal').on('hide.bs.modal', function (e) {
      if (e.target === this) $(this).data('tavuClosing', true);
    }).on('hidden.bs.modal', function (e) {
      if (e.target !== this) return;
      var modal = $(this).data('tavuClosing', false);
      if (modal.data('tavuReopen')) {
        modal.removeData('tavuReopen');
        modal.modal({backdrop: 'static', keyboard: false, show: true});
        return;
      }
      $(this).find('.uploadFooter').remove();
      progressBody().empty();
      upload = null;
    });

    $('#createdirBtn').on('click', newFolderDialog);
    $('#createTextBtn').on('click', newTextDialog);

    $('#searchText').on('keyup', onSearchKey);
    $('#btnSearch').on('click', searchAction);

    $('#userBtn').on('click', function () {
      if (currentUser) {
        confirmDialog('确定退出登录?', doLogout);
      } else {
        openLogin();
      }
    });
    $('#userInput').on('keydown', function (e) {
      if ((e.which || e.keyCode) === 13) {
        e.preventDefault();
        $('#pwdInput').focus();
      }
    });
    $('#pwdInput').on('keydown', function (e) {
      if ((e.which || e.keyCode) === 13) {
        e.preventDefault();
        doLogin();
      }
    });
    $('#btnLogin').on('click', function (e) {
      e.preventDefault();
      doLogin();
    });

    $('#mySharesBtn').on('click', mySharesDialog);
    $('#qrModal').on('show.bs.modal', drawQr);
    $('#qrModal #btnClose').on('click', function () {
      $('#qrModal').modal('hide');
    });

    $('#filelist')
      .on('click', '.btnQr', function (e) {
        e.preventDefault();
        openQr(entryOf(this));
      })
      .on('click', '.btnShare', function (e) {
        e.preventDefault();
        shareDialog(entryOf(this));
      })
      .on('click', '.btnRename', function (e) {
        e.preventDefault();
        renameDialog(entryOf(this));
      })
      .on('click', '.btnEdit', function (e) {
        e.preventDefault();
        editDialog(entryOf(this));
      })
      .on('click', '.btnDelete', function (e) {
        e.preventDefault();
        deleteDialog(entryOf(this));
      });

    $('#filelist').on('click', '.fileLink', onNameClick);
    bindSelection();
    bindDragAndDrop();
    bindKeyboard();
    if ($('#table').length) headerButtons();
  }

  $(bindPage);

  window.list = list;
  window.changeSearchMode = changeSearchMode;
  // Exposed for the page's own tests of the size text.
  window.tavuSizeText = sizeText;
  window.tavuUploadTexts = {bytes: byteText, duration: durationText};
})(window, document, window.jQuery);
