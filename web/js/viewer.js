/*
 * tavu viewer: pictures, audio, video and PDF files shown over the page, instead of as bare
 * files in new tabs. It stands alone (no jQuery, no other script) and builds its overlay on
 * first use; its look is viewer.css. Any page of the site uses it through window.tavuViewer:
 *
 *   tavuViewer.supported
 *       false in browsers too old for it; a page then keeps its plain links.
 *   tavuViewer.kindOf(name)
 *       'image', 'audio', 'video' or 'pdf' for a file name this browser can show (judged by
 *       the extension; audio and video only where canPlayType agrees, PDF only where the
 *       browser has a viewer of its own), otherwise ''.
 *   tavuViewer.item(name, url, thumbUrl)
 *       {name, url, thumbUrl, kind} with kind = kindOf(name), or null when that is ''.
 *   tavuViewer.open(items, index, opener)
 *       Shows items[index] over the page. items: [{name, url, thumbUrl, kind}], where url is
 *       the file's download address (it must answer byte ranges for audio and video to seek)
 *       and thumbUrl a small picture shown while a picture loads ('' for none). Previous and
 *       next go through all of items, wrapping at the ends. On close the focus goes back to
 *       `opener` (by default whatever had it at the opening). Returns false, showing
 *       nothing, when the viewer is unsupported or items[index] has no kind.
 *   tavuViewer.close()
 *       Closes the overlay and stops what plays.
 *   tavuViewer.isOpen()
 *
 * Only the picture on screen is fetched at full size, and the next one once it is in, so a
 * folder of large photos costs one photo at a time. Names reach the page only as text.
 * Plain ES5, like the rest of the client.
 */
(function (window, document) {
  'use strict';

  var IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg', 'avif'];
  var AUDIO_TYPES = {
    mp3: 'audio/mpeg', ogg: 'audio/ogg', oga: 'audio/ogg', opus: 'audio/ogg; codecs="opus"',
    wav: 'audio/wav', m4a: 'audio/mp4', flac: 'audio/flac', aac: 'audio/aac'
  };
  var VIDEO_TYPES = {
    mp4: 'video/mp4', webm: 'video/webm', ogv: 'video/ogg', m4v: 'video/mp4', mov: 'video/quicktime'
  };
  var SWIPE_DISTANCE = 50; // pixels a finger must travel sideways to change the picture

  var ICONS = {
    prev: '<svg viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" focusable="false">' +
      '<path d="M15.5 4 7.5 12l8 8" fill="none" stroke="currentColor" stroke-width="2.4"/></svg>',
    next: '<svg viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" focusable="false">' +
      '<path d="m8.5 4 8 8-8 8" fill="none" stroke="currentColor" stroke-width="2.4"/></svg>',
    close: '<svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true" focusable="false">' +
      '<path d="m5 5 14 14M19 5 5 19" fill="none" stroke="currentColor" stroke-width="2.4"/></svg>',
    download: '<svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true" focusable="false">' +
      '<path d="M12 3v12m-5-5 5 5 5-5M4 20h16" fill="none" stroke="currentColor" stroke-width="2.2"/></svg>'
  };

  var root = document.documentElement;
  var supported = !!(document.querySelector && window.addEventListener && root.classList &&
    Array.prototype.forEach);
  // Without object-fit a thumbnail stretched to the screen would be distorted: no placeholder.
  var placeholders = supported && root.style.objectFit !== undefined;

  var ui = null;          // the overlay's elements, made on first use
  var items = [];
  var index = 0;
  var opener = null;
  var shownSeq = 0;       // lets a late load event of a slide that is gone do nothing
  var preloaded = null;   // keeps the next picture's request alive
  var touchStart = null;
  var audioProbe = null;
  var videoProbe = null;

  function extensionOf(name) {
    var dot = name.lastIndexOf('.');
    return dot < 0 ? '' : name.substring(dot + 1).toLowerCase();
  }

  function canPlay(probe, type) {
    try {
      return !!(probe && probe.canPlayType && probe.canPlayType(type));
    } catch (e) {
      return false;
    }
  }

  function hasPdfViewer() {
    var nav = window.navigator;
    if (nav.pdfViewerEnabled !== undefined) return nav.pdfViewerEnabled === true;
    try {
      return !!(nav.mimeTypes && nav.mimeTypes['application/pdf']);
    } catch (e) {
      return false;
    }
  }

  function kindOf(name) {
    if (!supported) return '';
    var ext = extensionOf(String(name));
    if (!ext) return '';
    if (IMAGE_EXTENSIONS.indexOf(ext) >= 0) return 'image';
    if (Object.prototype.hasOwnProperty.call(AUDIO_TYPES, ext)) {
      audioProbe = audioProbe || document.createElement('audio');
      return canPlay(audioProbe, AUDIO_TYPES[ext]) ? 'audio' : '';
    }
    if (Object.prototype.hasOwnProperty.call(VIDEO_TYPES, ext)) {
      videoProbe = videoProbe || document.createElement('video');
      return canPlay(videoProbe, VIDEO_TYPES[ext]) ? 'video' : '';
    }
    if (ext === 'pdf' && hasPdfViewer()) return 'pdf';
    return '';
  }

  function item(name, url, thumbUrl) {
    var kind = kindOf(name);
    return kind ? {name: String(name), url: String(url), thumbUrl: thumbUrl ? String(thumbUrl) : '', kind: kind} : null;
  }

  // ---------------------------------------------------------------- the overlay

  function make(tag, cls, attrs) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    for (var key in attrs || {}) {
      if (Object.prototype.hasOwnProperty.call(attrs, key)) el.setAttribute(key, attrs[key]);
    }
    return el;
  }

  function iconButton(cls, label, icon) {
    var b = make('button', 'tv-btn ' + cls, {type: 'button', 'aria-label': label, title: label});
    b.innerHTML = icon; // fixed markup of this file, never a name
    return b;
  }

  function build() {
    var dialog = make('div', 'tv-viewer', {role: 'dialog', 'aria-modal': 'true', tabindex: '-1'});
    var bar = make('div', 'tv-bar');
    var caption = make('div', 'tv-caption', {'aria-live': 'polite'});
    var position = make('span', 'tv-position');
    var name = make('span', 'tv-name');
    caption.appendChild(position);
    caption.appendChild(name);
    var download = make('a', 'tv-btn tv-download', {'aria-label': '下载', title: '下载'});
    download.innerHTML = ICONS.download;
    var close = iconButton('tv-close', '关闭', ICONS.close);
    bar.appendChild(caption);
    bar.appendChild(download);
    bar.appendChild(close);
    var stage = make('div', 'tv-stage');
    var prev = iconButton('tv-nav tv-prev', '上一张', ICONS.prev);
    var next = iconButton('tv-nav tv-next', '下一张', ICONS.next);
    dialog.appendChild(bar);
    dialog.appendChild(stage);
    dialog.appendChild(prev);
    dialog.appendChild(next);
    dialog.style.display = 'none';
    document.body.appendChild(dialog);

    close.addEventListener('click', closeViewer);
    prev.addEventListener('click', function () { step(-1); });
    next.addEventListener('click', function () { step(1); });
    stage.addEventListener('click', function (e) {
      // A click beside the picture, not on it, closes, as on the page's other dialogs.
      var t = e.target;
      if (t === stage || (t.className && String(t.className).indexOf('tv-picture') >= 0)) closeViewer();
    });
    stage.addEventListener('touchstart', onTouchStart, false);
    stage.addEventListener('touchend', onTouchEnd, false);
    document.addEventListener('keydown', onKey, true);
    // The page went elsewhere (another folder, the browser's back button): what it showed
    // is gone with it.
    window.addEventListener('hashchange', closeViewer, false);
    window.addEventListener('popstate', closeViewer, false);
    document.addEventListener('focusin', function (e) {
      if (isOpen() && !dialog.contains(e.target)) close.focus();
    }, false);

    return {dialog: dialog, stage: stage, position: position, name: name, download: download,
      close: close, prev: prev, next: next};
  }

  function isOpen() {
    return !!ui && ui.dialog.style.display !== 'none';
  }

  function stopMedia() {
    var media = ui.stage.querySelectorAll('audio, video');
    for (var i = 0; i < media.length; i++) {
      try {
        media[i].pause();
        media[i].removeAttribute('src');
        media[i].load(); // drops the connection that was fetching it
      } catch (e) {
        // an element that never loaded has nothing to stop
      }
    }
  }

  function clearStage() {
    stopMedia();
    while (ui.stage.firstChild) ui.stage.removeChild(ui.stage.firstChild);
  }

  function preloadAfter(at) {
    var following = items[(at + 1) % items.length];
    if (items.length < 2 || !following || following.kind !== 'image') return;
    preloaded = new window.Image();
    preloaded.src = following.url;
  }

  // Thumbnails are squares whatever the picture's shape; once the picture's header is in, the
  // browser knows its size, and the thumbnail takes the place the picture will fill.
  function fitPlaceholder(box, thumb, full, seq) {
    var frame = window.requestAnimationFrame || function (f) { return window.setTimeout(f, 50); };
    function check() {
      if (seq !== shownSeq || box.getAttribute('data-state') !== 'loading') return;
      var w = full.naturalWidth;
      var h = full.naturalHeight;
      if (!w || !h) {
        frame(check);
        return;
      }
      var scale = Math.min(1, box.clientWidth / w, box.clientHeight / h);
      thumb.style.width = Math.round(w * scale) + 'px';
      thumb.style.height = Math.round(h * scale) + 'px';
      thumb.className += ' tv-shaped';
    }
    frame(check);
  }

  function showPicture(it, seq) {
    var box = make('div', 'tv-picture', {'data-state': 'loading'});
    var thumb = null;
    if (it.thumbUrl && placeholders) {
      thumb = make('img', 'tv-thumb', {src: it.thumbUrl, alt: '', 'aria-hidden': 'true'});
      box.appendChild(thumb);
    }
    box.appendChild(make('div', 'tv-spinner', {'aria-hidden': 'true'}));
    var full = make('img', 'tv-full', {alt: it.name});
    full.addEventListener('load', function () {
      if (seq !== shownSeq) return;
      box.setAttribute('data-state', 'loaded');
      preloadAfter(index);
    }, false);
    full.addEventListener('error', function () {
      if (seq !== shownSeq) return;
      box.setAttribute('data-state', 'failed');
      var note = make('div', 'tv-note');
      note.appendChild(document.createTextNode('图片无法显示，可下载后查看'));
      box.appendChild(note);
    }, false);
    box.appendChild(full);
    ui.stage.appendChild(box);
    full.setAttribute('src', it.url);
    if (thumb) fitPlaceholder(box, thumb, full, seq);
  }

  function showMedia(it) {
    var media = make(it.kind, 'tv-' + it.kind, {controls: '', preload: 'metadata', title: it.name});
    if (it.kind === 'video') media.setAttribute('playsinline', '');
    media.setAttribute('src', it.url);
    var box = make('div', 'tv-media');
    box.appendChild(media);
    ui.stage.appendChild(box);
    // Opened by a click, so the browser lets it start; where it does not, the controls remain.
    try {
      var started = media.play();
      if (started && started['catch']) started['catch'](function () {});
    } catch (e) {
      // playback refused: the controls remain
    }
  }

  function showPdf(it) {
    ui.stage.appendChild(make('iframe', 'tv-pdf', {src: it.url, title: it.name}));
  }

  function show(at) {
    var it = items[at];
    index = at;
    var seq = ++shownSeq;
    clearStage();
    preloaded = null;
    ui.dialog.setAttribute('aria-label', it.name);
    ui.dialog.setAttribute('data-kind', it.kind);
    ui.position.textContent = items.length > 1 ? (at + 1) + ' / ' + items.length : '';
    ui.name.textContent = it.name;
    ui.name.title = it.name;
    ui.download.setAttribute('href', it.url);
    ui.download.setAttribute('download', it.name);
    var many = items.length > 1;
    ui.prev.style.display = many ? '' : 'none';
    ui.next.style.display = many ? '' : 'none';
    if (it.kind === 'image') {
      showPicture(it, seq);
    } else if (it.kind === 'audio' || it.kind === 'video') {
      showMedia(it);
    } else {
      showPdf(it);
    }
  }

  function step(delta) {
    if (!isOpen() || items.length < 2) return;
    show((index + delta + items.length) % items.length);
  }

  function open(list, at, returnTo) {
    if (!supported || !list || !list.length) return false;
    at = Number(at) || 0;
    if (at < 0 || at >= list.length || !list[at] || !list[at].kind) return false;
    ui = ui || build();
    var wasOpen = isOpen();
    items = [];
    var start = 0;
    for (var i = 0; i < list.length; i++) {
      var it = list[i];
      if (it && it.kind) {
        if (i === at) start = items.length;
        items.push({name: String(it.name), url: String(it.url), thumbUrl: it.thumbUrl ? String(it.thumbUrl) : '', kind: it.kind});
      }
    }
    if (!wasOpen) {
      opener = returnTo || document.activeElement;
      root.classList.add('tv-open');
      ui.dialog.style.display = '';
    }
    show(start);
    ui.close.focus();
    return true;
  }

  function closeViewer() {
    if (!isOpen()) return;
    clearStage();
    shownSeq++;
    preloaded = null;
    ui.dialog.style.display = 'none';
    root.classList.remove('tv-open');
    var back = opener;
    opener = null;
    if (back && back.focus && document.body.contains(back)) back.focus();
  }

  // ---------------------------------------------------------------- keys and fingers

  function focusables() {
    var all = ui.dialog.querySelectorAll('button, a[href], audio, video, iframe');
    var shown = [];
    for (var i = 0; i < all.length; i++) {
      if (all[i].offsetWidth || all[i].offsetHeight) shown.push(all[i]);
    }
    return shown;
  }

  function onKey(e) {
    if (!isOpen()) return;
    var key = e.key || '';
    var code = e.keyCode;
    var inMedia = e.target && /^(AUDIO|VIDEO)$/.test(e.target.nodeName);
    if (key === 'Escape' || key === 'Esc' || code === 27) {
      e.preventDefault();
      e.stopPropagation();
      closeViewer();
    } else if ((key === 'ArrowLeft' || key === 'Left' || code === 37) && !inMedia) {
      e.preventDefault();
      step(-1);
    } else if ((key === 'ArrowRight' || key === 'Right' || code === 39) && !inMedia) {
      e.preventDefault();
      step(1);
    } else if (key === 'Tab' || code === 9) {
      // The focus stays inside the dialog while it is open.
      var list = focusables();
      if (!list.length) return;
      var first = list[0];
      var last = list[list.length - 1];
      var active = document.activeElement;
      if (e.shiftKey && (active === first || active === ui.dialog)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      }
    }
  }

  function onTouchStart(e) {
    var zoomed = window.visualViewport && window.visualViewport.scale > 1.01;
    var onControls = e.target && /^(AUDIO|VIDEO|IFRAME)$/.test(e.target.nodeName);
    touchStart = e.touches.length === 1 && !zoomed && !onControls
      ? {x: e.touches[0].clientX, y: e.touches[0].clientY} : null;
  }

  function onTouchEnd(e) {
    if (!touchStart || !e.changedTouches || !e.changedTouches.length) return;
    var dx = e.changedTouches[0].clientX - touchStart.x;
    var dy = e.changedTouches[0].clientY - touchStart.y;
    touchStart = null;
    if (Math.abs(dx) < SWIPE_DISTANCE || Math.abs(dx) < 2 * Math.abs(dy)) return;
    if (e.cancelable) e.preventDefault(); // no click after a swipe
    step(dx < 0 ? 1 : -1);
  }

  window.tavuViewer = {
    supported: supported,
    kindOf: kindOf,
    item: item,
    open: open,
    close: closeViewer,
    isOpen: isOpen
  };
})(window, document);
