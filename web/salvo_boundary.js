// The browser side of the web client: every call between the C++ program and
// the page goes through this one file (an emscripten JS library; the C++ side
// declares these functions in engine/web/js_boundary.h and exports the
// salvo_on_* functions it calls back).
//
// The page: one canvas in a portrait column (the whole width on a phone, a
// 9:16 column centred in a wider window), its backing store at the device's
// pixel ratio; touch and mouse as pointer events (touch-action: none, so a
// tap is one tap and the page never scrolls or zooms); text inputs and
// drop-downs as real form elements laid over the canvas, so the phone's own
// keyboard and picker open. Nothing here inserts markup: texts are drawn on
// the canvas or set as element values and option texts.

mergeInto(LibraryManager.library, {
  $SALVO__postset: 'SALVO.init();',
  $SALVO: {
    canvas: null,
    ctx: null,
    layer: null,
    dpr: 1,
    width: 0,
    height: 0,
    ready: false,
    // Maps are made in init: the library's objects are written out as text.
    pictures: null,
    tinted: null,
    rasters: null,
    textLayouts: null,
    controls: null,
    controlsSeen: null,
    audio: null,
    clips: null,
    sockets: null,
    nextSocket: 1,
    firstFrame: false,
    primaryPointer: null,

    init: function() {
      SALVO.pictures = [];
      SALVO.tinted = new Map();
      SALVO.rasters = new Map();
      SALVO.textLayouts = new Map();
      SALVO.controls = new Map();
      SALVO.clips = new Map();
      SALVO.sockets = new Map();
      if (typeof document === 'undefined') return;
      SALVO.canvas = document.getElementById('salvo-canvas');
      SALVO.layer = document.getElementById('salvo-controls');
      SALVO.ctx = SALVO.canvas.getContext('2d', {alpha: false});
      var c = SALVO.canvas;
      var pos = function(e) {
        var r = c.getBoundingClientRect();
        return [e.clientX - r.left, e.clientY - r.top];
      };
      var send = function(kind, e) {
        if (!SALVO.ready) return;
        var p = pos(e);
        Module['_salvo_on_pointer'](kind, p[0], p[1]);
      };
      c.addEventListener('pointerdown', function(e) {
        if (!e.isPrimary) return;
        e.preventDefault();
        SALVO.unlockAudio();
        // A tap on the game closes the phone's keyboard.
        if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
        SALVO.primaryPointer = e.pointerId;
        try { c.setPointerCapture(e.pointerId); } catch (err) {}
        send(1, e);
      }, {passive: false});
      c.addEventListener('pointermove', function(e) {
        if (!e.isPrimary) return;
        if (e.pointerType !== 'mouse' && SALVO.primaryPointer !== e.pointerId) return;
        send(0, e);
      });
      c.addEventListener('pointerup', function(e) {
        if (!e.isPrimary) return;
        e.preventDefault();
        send(2, e);
        SALVO.primaryPointer = null;
        // A finger leaves with the tap; a mouse stays over the canvas.
        if (e.pointerType !== 'mouse') send(4, e);
      }, {passive: false});
      c.addEventListener('pointercancel', function(e) {
        if (e.isPrimary) send(3, e);
        SALVO.primaryPointer = null;
      });
      c.addEventListener('pointerleave', function(e) {
        if (e.isPrimary && e.pointerType === 'mouse') send(4, e);
      });
      c.addEventListener('contextmenu', function(e) { e.preventDefault(); });
      // The keyboard: Tab and Shift+Tab go from control to control (the
      // game's and the form fields laid over it), Enter and Space press.
      window.addEventListener('keydown', function(e) {
        if (!SALVO.ready || e.altKey || e.ctrlKey || e.metaKey) return;
        var inField = document.activeElement && document.activeElement.classList &&
          document.activeElement.classList.contains('salvo-control');
        if (e.key === 'Tab') {
          e.preventDefault();
          Module['_salvo_on_key'](e.shiftKey ? 2 : 1);
        } else if (!inField && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          Module['_salvo_on_key'](3);
        }
      });
      var form = SALVO.layer;
      if (form && form.tagName === 'FORM') form.addEventListener('submit', function(e) { e.preventDefault(); });
      window.addEventListener('resize', function() { SALVO.layout(); });
      if (window.visualViewport) window.visualViewport.addEventListener('resize', function() { SALVO.layout(); });
      if ('serviceWorker' in navigator && location.protocol !== 'file:') {
        window.addEventListener('load', function() {
          navigator.serviceWorker.register('sw.js').catch(function(err) {
            console.warn('salvo: the offline cache is not available: ' + err);
          });
        });
      }
    },

    // The portrait column: the whole window on a phone, 9:16 on a desktop.
    layout: function() {
      // While the player types, a phone's keyboard may shrink the window:
      // the game keeps its size (the field must not move under the finger)
      // and lays out again when the field is left.
      var typing = document.activeElement && document.activeElement.classList &&
        document.activeElement.classList.contains('salvo-control');
      if (typing && SALVO.width) return;
      var vw = document.documentElement.clientWidth || window.innerWidth;
      var vh = window.innerHeight;
      var w = vw, h = vh;
      if (w / h > 0.6) w = Math.round(h * 0.5625);
      var dpr = window.devicePixelRatio || 1;
      var c = SALVO.canvas;
      var left = Math.round((vw - w) / 2);
      c.style.left = left + 'px';
      c.style.width = w + 'px';
      c.style.height = h + 'px';
      SALVO.layer.style.left = left + 'px';
      SALVO.layer.style.width = w + 'px';
      SALVO.layer.style.height = h + 'px';
      var bw = Math.round(w * dpr), bh = Math.round(h * dpr);
      if (c.width !== bw || c.height !== bh) {
        c.width = bw;
        c.height = bh;
        SALVO.tinted.clear();
        SALVO.rasters.clear();
      }
      SALVO.dpr = dpr;
      SALVO.width = w;
      SALVO.height = h;
      if (SALVO.ready) Module['_salvo_on_resize'](w, h);
    },

    colour: function(r, g, b, a) {
      return 'rgba(' + Math.round(r * 255) + ',' + Math.round(g * 255) + ',' + Math.round(b * 255) + ',' + a + ')';
    },

    path: function(x, y, w, h, radius) {
      var ctx = SALVO.ctx;
      var rr = Math.max(0, Math.min(radius, w / 2, h / 2));
      ctx.beginPath();
      ctx.moveTo(x + rr, y);
      ctx.arcTo(x + w, y, x + w, y + h, rr);
      ctx.arcTo(x + w, y + h, x, y + h, rr);
      ctx.arcTo(x, y + h, x, y, rr);
      ctx.arcTo(x, y, x + w, y, rr);
      ctx.closePath();
    },

    // A picture multiplied by a colour, rendered once per size and colour.
    tint: function(pic, w, h, r, g, b) {
      var dw = Math.max(1, Math.round(w * SALVO.dpr)), dh = Math.max(1, Math.round(h * SALVO.dpr));
      var colour = r + ',' + g + ',' + b;
      var key = pic.name + '|' + dw + 'x' + dh + '|' + colour;
      var hit = SALVO.tinted.get(key);
      if (hit && hit !== 1) return hit;
      // A size seen once (a tween) is drawn from the same tint at another
      // size, scaled: a bitmap copy, not two SVG rasterisations.
      var other = pic.lastTint && pic.lastTint[colour];
      if (!hit && other) {
        SALVO.tinted.set(key, 1);
        return other;
      }
      var off = document.createElement('canvas');
      off.width = dw;
      off.height = dh;
      var o = off.getContext('2d');
      o.drawImage(pic.img, 0, 0, dw, dh);
      o.globalCompositeOperation = 'multiply';
      o.fillStyle = SALVO.colour(r, g, b, 1);
      o.fillRect(0, 0, dw, dh);
      o.globalCompositeOperation = 'destination-in';
      o.drawImage(pic.img, 0, 0, dw, dh);
      if (SALVO.tinted.size > 256) SALVO.tinted.clear();
      SALVO.tinted.set(key, off);
      pic.lastTint = pic.lastTint || {};
      pic.lastTint[colour] = off;
      return off;
    },

    // Drawing an SVG image rasterises it anew each time: a picture drawn
    // again at the same size is kept as pixels. A size seen only once (a
    // picture being scaled by a tween) is drawn from the picture's pixels at
    // another size when it has some (a bitmap scaled for a few frames),
    // otherwise from the SVG directly.
    raster: function(pic, w, h, now) {
      var dw = Math.max(1, Math.round(w * SALVO.dpr)), dh = Math.max(1, Math.round(h * SALVO.dpr));
      var key = pic.name + '|' + dw + 'x' + dh;
      var hit = SALVO.rasters.get(key);
      if (hit && hit !== 1) return hit;
      if (dw * dh > 4194304) return pic.img;
      if (!hit && !now) {
        SALVO.rasters.set(key, 1);
        return pic.lastRaster || pic.img;
      }
      var off = document.createElement('canvas');
      off.width = dw;
      off.height = dh;
      off.getContext('2d').drawImage(pic.img, 0, 0, dw, dh);
      if (SALVO.rasters.size > 1024) SALVO.rasters.clear();
      SALVO.rasters.set(key, off);
      pic.lastRaster = off;
      return off;
    },

    // Prepares a picture's pixels at a likely size while the page is idle.
    prepare: function(pic) {
      if (!pic.ready || !pic.hints.length) return;
      var hints = pic.hints;
      pic.hints = [];
      var run = function() {
        for (var i = 0; i < hints.length; i++) SALVO.raster(pic, hints[i][0], hints[i][1], true);
      };
      if (window.requestIdleCallback) window.requestIdleCallback(run, {timeout: 2000});
      else setTimeout(run, 50);
    },

    font: function(size) {
      return '600 ' + size + 'px system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif';
    },

    // Lines of a text wrapped to a width (cached: texts rarely change).
    wrap: function(text, size, width) {
      var key = size + '|' + width + '|' + text;
      var hit = SALVO.textLayouts.get(key);
      if (hit) return hit;
      var ctx = SALVO.ctx;
      ctx.font = SALVO.font(size);
      var lines = [];
      var paragraphs = text.split('\n');
      for (var p = 0; p < paragraphs.length; p++) {
        var words = paragraphs[p].split(' ');
        var line = '';
        for (var i = 0; i < words.length; i++) {
          var next = line.length ? line + ' ' + words[i] : words[i];
          if (line.length && ctx.measureText(next).width > width) {
            lines.push(line);
            line = words[i];
          } else {
            line = next;
          }
        }
        lines.push(line);
      }
      if (SALVO.textLayouts.size > 512) SALVO.textLayouts.clear();
      SALVO.textLayouts.set(key, lines);
      return lines;
    },

    unlockAudio: function() {
      if (SALVO.audio) {
        if (SALVO.audio.state === 'suspended') SALVO.audio.resume();
        return;
      }
      var Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      try {
        SALVO.audio = new Ctx();
        SALVO.audio.resume();
      } catch (err) {
        SALVO.audio = null;
      }
    },

    clip: function(name) {
      var entry = SALVO.clips.get(name);
      if (entry) return entry;
      entry = {buffer: null, failed: false, waiting: 0};
      SALVO.clips.set(name, entry);
      fetch('clips/' + encodeURIComponent(name) + '.wav')
        .then(function(r) { if (!r.ok) throw new Error('HTTP ' + r.status); return r.arrayBuffer(); })
        .then(function(data) { return SALVO.audio.decodeAudioData(data); })
        .then(function(buffer) {
          entry.buffer = buffer;
          // Asked for while it loaded: heard now, once.
          if (entry.waiting && performance.now() - entry.waiting < 500) SALVO.start(buffer);
          entry.waiting = 0;
        })
        .catch(function(err) {
          entry.failed = true;
          console.warn('salvo: clip ' + name + ' cannot be played: ' + err);
        });
      return entry;
    },

    start: function(buffer) {
      var src = SALVO.audio.createBufferSource();
      src.buffer = buffer;
      src.connect(SALVO.audio.destination);
      src.start();
    },

    str: function(s) {
      var n = lengthBytesUTF8(s) + 1;
      var p = _malloc(n);
      stringToUTF8(s, p, n);
      return p;
    },

    call: function(name, args, strings) {
      // Calls an exported function with some arguments as new C strings,
      // freed when it returns.
      var ptrs = [];
      for (var i = 0; i < strings.length; i++) {
        var p = SALVO.str(args[strings[i]]);
        ptrs.push(p);
        args[strings[i]] = p;
      }
      try {
        Module[name].apply(null, args);
      } finally {
        for (var j = 0; j < ptrs.length; j++) _free(ptrs[j]);
      }
    }
  },

  salvo_js_page_ready__deps: ['$SALVO'],
  salvo_js_page_ready: function(testBuild) {
    SALVO.ready = true;
    SALVO.layout();
    if (testBuild) {
      var random = new URLSearchParams(location.search).get('random');
      if (random) SALVO.call('_salvo_test_random', [random], [0]);
      // The test harness reads the engine's state through this.
      window.salvoTestState = function() {
        var p = Module['_salvo_test_state']();
        var s = UTF8ToString(p);
        _free(p);
        return JSON.parse(s);
      };
      window.salvoTestRandom = function(csv) { SALVO.call('_salvo_test_random', [csv], [0]); };
      if (new URLSearchParams(location.search).get('adcap') === '1') Module['_salvo_test_ad_cap'](1);
    }
  },

  salvo_js_frame_begin__deps: ['$SALVO'],
  salvo_js_frame_begin: function(r, g, b) {
    var ctx = SALVO.ctx;
    ctx.setTransform(SALVO.dpr, 0, 0, SALVO.dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.fillStyle = SALVO.colour(r, g, b, 1);
    ctx.fillRect(0, 0, SALVO.width, SALVO.height);
  },

  salvo_js_picture__deps: ['$SALVO'],
  salvo_js_picture: function(id, namePtr) {
    var name = UTF8ToString(namePtr);
    var img = new Image();
    var pic = {name: name, img: img, ready: false, missed: false, hints: []};
    img.onload = function() {
      pic.ready = true;
      // A redraw only when a frame went without it; fetched ahead, it waits.
      if (pic.missed) Module['_salvo_on_picture']();
      SALVO.prepare(pic);
    };
    img.onerror = function() { console.warn('salvo: picture ' + name + ' cannot be loaded'); };
    img.src = 'pictures/' + encodeURIComponent(name) + '.svg';
    SALVO.pictures[id] = pic;
  },

  salvo_js_picture_hint__deps: ['$SALVO'],
  salvo_js_picture_hint: function(id, w, h) {
    var pic = SALVO.pictures[id];
    if (!pic || w <= 0 || h <= 0) return;
    pic.hints.push([w, h]);
    SALVO.prepare(pic);
  },

  salvo_js_text_hint__deps: ['$SALVO'],
  salvo_js_text_hint: function(textPtr, size, width) {
    var text = UTF8ToString(textPtr);
    var run = function() {
      var lines = SALVO.wrap(text, size, width);
      // Drawn at the device's size, as the game canvas will draw it.
      if (!SALVO.scratch) SALVO.scratch = document.createElement('canvas').getContext('2d');
      var ctx = SALVO.scratch;
      ctx.font = SALVO.font(size * SALVO.dpr);
      for (var i = 0; i < lines.length; i++) ctx.fillText(lines[i], 0, size * SALVO.dpr);
    };
    if (window.requestIdleCallback) window.requestIdleCallback(run, {timeout: 3000});
    else setTimeout(run, 100);
  },

  salvo_js_draw_picture__deps: ['$SALVO'],
  salvo_js_draw_picture: function(id, x, y, w, h, r, g, b, a) {
    var pic = SALVO.pictures[id];
    if (!pic || a <= 0 || w <= 0 || h <= 0) return;
    if (!pic.ready) {
      pic.missed = true;
      return;
    }
    var ctx = SALVO.ctx;
    ctx.globalAlpha = Math.min(1, a);
    if (r >= 0.999 && g >= 0.999 && b >= 0.999) ctx.drawImage(SALVO.raster(pic, w, h), x, y, w, h);
    else ctx.drawImage(SALVO.tint(pic, w, h, r, g, b), x, y, w, h);
    ctx.globalAlpha = 1;
  },

  salvo_js_fill_rect__deps: ['$SALVO'],
  salvo_js_fill_rect: function(x, y, w, h, radius, r, g, b, a) {
    var ctx = SALVO.ctx;
    ctx.fillStyle = SALVO.colour(r, g, b, a);
    if (radius > 0) {
      SALVO.path(x, y, w, h, radius);
      ctx.fill();
    } else {
      ctx.fillRect(x, y, w, h);
    }
  },

  salvo_js_stroke_rect__deps: ['$SALVO'],
  salvo_js_stroke_rect: function(x, y, w, h, radius, line, r, g, b, a) {
    var ctx = SALVO.ctx;
    ctx.strokeStyle = SALVO.colour(r, g, b, a);
    ctx.lineWidth = line;
    SALVO.path(x, y, w, h, radius);
    ctx.stroke();
  },

  salvo_js_draw_text__deps: ['$SALVO'],
  salvo_js_draw_text: function(textPtr, x, y, w, h, size, align, r, g, b, a) {
    if (a <= 0 || size <= 0) return;
    var text = UTF8ToString(textPtr);
    var ctx = SALVO.ctx;
    var lines = SALVO.wrap(text, size, w);
    var lh = size * 1.22;
    ctx.font = SALVO.font(size);
    ctx.fillStyle = SALVO.colour(r, g, b, a);
    ctx.textBaseline = 'middle';
    ctx.textAlign = align === 0 ? 'left' : align === 2 ? 'right' : 'center';
    var tx = align === 0 ? x : align === 2 ? x + w : x + w / 2;
    var ty = y + (h - lh * lines.length) / 2 + lh / 2;
    for (var i = 0; i < lines.length; i++) ctx.fillText(lines[i], tx, ty + i * lh, w);
  },

  salvo_js_frame_end__deps: ['$SALVO'],
  salvo_js_frame_end: function() {
    if (!SALVO.firstFrame) {
      SALVO.firstFrame = true;
      if (performance.mark) performance.mark('salvo-first-frame');
      var loading = document.getElementById('salvo-loading');
      if (loading) loading.hidden = true;
    }
  },

  salvo_js_controls_begin__deps: ['$SALVO'],
  salvo_js_controls_begin: function() { SALVO.controlsSeen = new Set(); },

  salvo_js_control__deps: ['$SALVO'],
  salvo_js_control: function(id, kind, x, y, w, h, size, textPtr, placeholderPtr, inputType, optionsPtr, value,
                             enabled) {
    SALVO.controlsSeen.add(id);
    var el = SALVO.controls.get(id);
    if (!el) {
      if (kind === 0) {
        // The keyboard a phone shows and what a password manager fills:
        // 1 a password, 2 an e-mail address, 3 a person's name.
        el = document.createElement('input');
        el.type = inputType === 1 ? 'password' : inputType === 2 ? 'email' : 'text';
        el.name = inputType === 1 ? 'password' : inputType === 2 ? 'email' : inputType === 3 ? 'nickname' : 'text' + id;
        el.autocomplete = inputType === 1 ? 'current-password' : inputType === 2 ? 'username' :
          inputType === 3 ? 'nickname' : 'off';
        if (inputType === 2) el.inputMode = 'email';
        el.setAttribute('autocapitalize', inputType === 3 ? 'words' : 'off');
        el.setAttribute('autocorrect', 'off');
        el.spellcheck = false;
        el.enterKeyHint = 'done';
        el.maxLength = 64;
        el.addEventListener('input', function() { SALVO.call('_salvo_on_control_text', [id, el.value], [1]); });
        el.addEventListener('keydown', function(e) { if (e.key === 'Enter') el.blur(); });
        el.addEventListener('blur', function() { setTimeout(function() { SALVO.layout(); }, 0); });
      } else {
        el = document.createElement('select');
        el.addEventListener('change', function() { Module['_salvo_on_control_value'](id, el.selectedIndex); });
      }
      el.addEventListener('focus', function() { SALVO.canvas.classList.remove('salvo-keyboard'); });
      el.className = 'salvo-control';
      el.dataset.salvoControl = String(id);
      SALVO.layer.appendChild(el);
      SALVO.controls.set(id, el);
    }
    var st = el.style;
    var px = function(v) { return Math.round(v) + 'px'; };
    if (st.left !== px(x)) st.left = px(x);
    if (st.top !== px(y)) st.top = px(y);
    if (st.width !== px(w)) st.width = px(w);
    if (st.height !== px(h)) st.height = px(h);
    if (st.fontSize !== px(size)) st.fontSize = px(size);
    el.disabled = !enabled;
    if (kind === 0) {
      var text = UTF8ToString(textPtr);
      var placeholder = UTF8ToString(placeholderPtr);
      if (el.placeholder !== placeholder) el.placeholder = placeholder;
      // While the player types, the field holds the truth.
      if (document.activeElement !== el && el.value !== text) el.value = text;
    } else {
      var options = UTF8ToString(optionsPtr);
      if (el.dataset.options !== options) {
        el.dataset.options = options;
        while (el.firstChild) el.removeChild(el.firstChild);
        var list = JSON.parse(options);
        for (var i = 0; i < list.length; i++) el.appendChild(new Option(list[i], String(i)));
      }
      var want = value >= 0 && value < el.options.length ? value : -1;
      if (el.selectedIndex !== want) el.selectedIndex = want;
    }
  },

  salvo_js_focus__deps: ['$SALVO'],
  salvo_js_focus: function(id) {
    var el = id ? SALVO.controls.get(id) : null;
    if (el) {
      el.focus();
      return;
    }
    if (document.activeElement && document.activeElement !== SALVO.canvas &&
        document.activeElement !== document.body) document.activeElement.blur();
    SALVO.canvas.focus({preventScroll: true});
  },

  salvo_js_cursor__deps: ['$SALVO'],
  salvo_js_cursor: function(pointer) { SALVO.canvas.style.cursor = pointer ? 'pointer' : ''; },

  salvo_js_live__deps: ['$SALVO'],
  salvo_js_live: function(textPtr) {
    var el = document.getElementById('salvo-live');
    var text = UTF8ToString(textPtr);
    if (el && el.textContent !== text) el.textContent = text;
  },

  salvo_js_controls_end__deps: ['$SALVO'],
  salvo_js_controls_end: function() {
    SALVO.controls.forEach(function(el, id) {
      if (!SALVO.controlsSeen.has(id)) {
        el.remove();
        SALVO.controls.delete(id);
      }
    });
  },

  salvo_js_vibrate: function(ms) {
    // Browsers allow it only after the player has touched the page, and not
    // every browser has it: a vibration that cannot be made is left out.
    try { if (navigator.vibrate) navigator.vibrate(ms); } catch (err) {}
  },

  salvo_js_play__deps: ['$SALVO'],
  salvo_js_play: function(namePtr) {
    // Before the first touch the page may not make a sound.
    if (!SALVO.audio) return;
    var entry = SALVO.clip(UTF8ToString(namePtr));
    if (entry.buffer) SALVO.start(entry.buffer);
    else if (!entry.failed) entry.waiting = performance.now();
  },

  salvo_js_store_load__deps: ['$SALVO'],
  salvo_js_store_load: function() {
    try {
      var s = window.localStorage.getItem('salvo.store');
      return s === null ? 0 : SALVO.str(s);
    } catch (err) {
      return 0;
    }
  },

  salvo_js_store_save__deps: ['$SALVO'],
  salvo_js_store_save: function(textPtr) {
    try {
      window.localStorage.setItem('salvo.store', UTF8ToString(textPtr));
    } catch (err) {
      console.warn('salvo: the preferences cannot be stored: ' + err);
    }
  },

  // The kept account: its own key, so erasing the preferences keeps it.
  salvo_js_account_load__deps: ['$SALVO'],
  salvo_js_account_load: function() {
    try {
      var s = window.localStorage.getItem('salvo.account');
      return s === null ? 0 : SALVO.str(s);
    } catch (err) {
      return 0;
    }
  },

  salvo_js_account_save__deps: ['$SALVO'],
  salvo_js_account_save: function(recordPtr) {
    try {
      var record = UTF8ToString(recordPtr);
      if (record.length) window.localStorage.setItem('salvo.account', record);
      else window.localStorage.removeItem('salvo.account');
    } catch (err) {
      console.warn('salvo: the account cannot be kept on this device: ' + err);
    }
  },

  salvo_js_socket_open__deps: ['$SALVO'],
  salvo_js_socket_open: function(pathPtr) {
    var url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + UTF8ToString(pathPtr);
    var ws;
    try {
      ws = new WebSocket(url);
    } catch (err) {
      return -1;
    }
    var id = SALVO.nextSocket++;
    SALVO.sockets.set(id, ws);
    ws.onopen = function() { Module['_salvo_on_socket'](id, 0, 0, 0); };
    ws.onmessage = function(e) {
      if (typeof e.data === 'string') SALVO.call('_salvo_on_socket', [id, 1, 0, e.data], [3]);
    };
    ws.onclose = function(e) {
      SALVO.sockets.delete(id);
      Module['_salvo_on_socket'](id, 2, e.code || 1006, 0);
    };
    return id;
  },

  salvo_js_socket_send__deps: ['$SALVO'],
  salvo_js_socket_send: function(id, textPtr) {
    var ws = SALVO.sockets.get(id);
    if (ws && ws.readyState === 1) ws.send(UTF8ToString(textPtr));
  },

  salvo_js_socket_close__deps: ['$SALVO'],
  salvo_js_socket_close: function(id) {
    var ws = SALVO.sockets.get(id);
    if (!ws) return;
    SALVO.sockets.delete(id);
    ws.onopen = ws.onmessage = ws.onclose = null;
    try { ws.close(1000); } catch (err) {}
  },

  salvo_js_http__deps: ['$SALVO'],
  salvo_js_http: function(request, methodPtr, pathPtr, bodyPtr, bearerPtr) {
    var method = UTF8ToString(methodPtr), path = UTF8ToString(pathPtr);
    var body = UTF8ToString(bodyPtr), bearer = UTF8ToString(bearerPtr);
    var headers = {};
    if (body.length) headers['Content-Type'] = 'application/json';
    if (bearer.length) headers['Authorization'] = 'Bearer ' + bearer;
    var init = {method: method, headers: headers, cache: 'no-store'};
    if (body.length) init.body = body;
    if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) init.signal = AbortSignal.timeout(10000);
    var done = function(status, text) { SALVO.call('_salvo_on_http', [request, status, text], [2]); };
    fetch(path, init)
      .then(function(r) { return r.text().then(function(t) { done(r.status, t); }); })
      .catch(function() { done(0, ''); });
  },

  salvo_js_closed__deps: ['$SALVO'],
  salvo_js_closed: function() {
    SALVO.canvas.style.display = 'none';
    SALVO.layer.style.display = 'none';
    var closed = document.getElementById('salvo-closed');
    if (closed) closed.hidden = false;
    SALVO.sockets.forEach(function(ws) { try { ws.close(1000); } catch (err) {} });
    SALVO.sockets.clear();
  },

  salvo_js_log: function(level, textPtr) {
    var text = 'salvo: ' + UTF8ToString(textPtr);
    if (level === 2) console.error(text);
    else if (level === 1) console.warn(text);
    else console.info(text);
  }
});
