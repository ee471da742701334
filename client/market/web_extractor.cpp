// Halvex\Client\Model\WebExtractor: the scripts the web reference reader
// runs in the page it reads. The reader turns the visible content into
// text with light Markdown (code fences, table rows, line breaks after
// blocks), lists the page's links with secret-looking query values
// redacted and, for design references, measures the main blocks; the mask
// pair makes typed text invisible for a screenshot without moving anything.
#include <algorithm>

#include "market.h"
#include "std_lib.h"

namespace halvex::market {

using namespace tavun::std_lib;

namespace {

// Expects `offset` and `design` in scope; returns the result object.
constexpr char BODY[] = R"JS(const visible=e=>{const r=e.getBoundingClientRect();return r.width>0&&r.height>0&&getComputedStyle(e).visibility!=='hidden';};
const login=Array.from(document.querySelectorAll('input[type=password]')).some(visible);
const source=document.querySelector('main,[role=main],article')||document.body;
if(!source)return {ready:false,text:'',login:false};
const clone=source.cloneNode(true);
const a=source.querySelectorAll('*'),b=clone.querySelectorAll('*');
for(let i=Math.min(a.length,b.length)-1;i>=0;i--){const s=getComputedStyle(a[i]);if(s.display==='none'||s.visibility==='hidden')b[i].remove();}
clone.querySelectorAll('script,style,noscript,template,input,textarea,select,button,iframe,[hidden],[aria-hidden=true]').forEach(e=>e.remove());
clone.querySelectorAll('pre').forEach(e=>{e.textContent='\n```\n'+e.textContent+'\n```\n';});
clone.querySelectorAll('tr').forEach(e=>{e.textContent='\n| '+Array.from(e.querySelectorAll('th,td')).map(c=>c.textContent.trim()).join(' | ')+' |\n';});
clone.querySelectorAll('h1,h2,h3,h4,p,li,section,div,br').forEach(e=>e.append('\n'));
const all=clone.textContent.replace(/[ \t]+/g,' ').replace(/\n\s*\n(\s*\n)+/g,'\n\n').trim().slice(0,1000000);
const secret=/token|secret|password|signature|authorization|session|api.?key/i;
const links=[];
Array.from(source.querySelectorAll('a[href]')).slice(0,100).forEach(e=>{try{const u=new URL(e.href,location.href);
if((u.protocol!=='http:'&&u.protocol!=='https:')||u.username||u.password)return;
for(const k of Array.from(u.searchParams.keys()))if(secret.test(k))u.searchParams.set(k,'[redacted]');
links.push({text:e.innerText.slice(0,100),url:u.href.slice(0,4096)});}catch(x){}});
const layout=[];
if(design)Array.from(source.querySelectorAll('h1,h2,h3,header,nav,section,article,button')).filter(visible).slice(0,40).forEach(e=>{
const r=e.getBoundingClientRect(),s=getComputedStyle(e);
layout.push({tag:e.tagName,text:e.innerText.slice(0,120),x:Math.round(r.x),y:Math.round(r.y),
width:Math.round(r.width),height:Math.round(r.height),color:s.color,background:s.backgroundColor,font:s.font,
fontSize:s.fontSize,padding:s.padding,gap:s.gap});});
return {ready:all.length>0,login:login,title:(document.title||'').slice(0,500),final_url:location.href,
text:all.slice(offset,offset+16000),truncated:offset+16000<all.length,next_offset:Math.min(all.length,offset+16000),
links:links,layout:layout,viewport:{width:innerWidth,height:innerHeight,scrollX:scrollX,scrollY:scrollY},
captured_at:new Date().toISOString()};)JS";

// Looks the style element up by its fixed id before making one, so a second run rewrites the same
// rules instead of stacking another element. The code runs inside a function called at once, which
// keeps `s` out of the page's globals.
constexpr char MASK[] =
    "(function(){let s=document.getElementById('__halvex_reference_privacy');"
    "if(!s){s=document.createElement('style');s.id='__halvex_reference_privacy';document.documentElement.appendChild(s);}"
    "s.textContent='input,textarea,select,[contenteditable=true]{color:transparent!important;"
    "caret-color:transparent!important;text-shadow:none!important;-webkit-text-security:disc!important;}"
    "input::placeholder,textarea::placeholder{color:transparent!important;}';return true;})()";

// Finds the element by the id MASK gave it, so the id must be spelled the same in both literals.
// With no mask in place it changes nothing and still returns true.
constexpr char UNMASK[] =
    "(function(){const s=document.getElementById('__halvex_reference_privacy');if(s)s.remove();return true;})()";

}  // namespace

// Hands out the bare body. It ends in a `return` and reads `offset` and `design`, so it runs only
// inside a function that declares both, as extractor_script builds one.
Pval extractor_body() { return str(BODY); }

// Wraps BODY in a function called at once, with both inputs as constants in front of it. They
// reach the script as a clamped integer and a literal true or false, never as caller text. The
// script returns one window of 16000 characters: for a text of 40000 and offset 16000 it gives
// 16000 to 32000, truncated true and next_offset 32000.
Pval extractor_script(Pval offset, Pval design) {
    // The upper bound is the length BODY cuts the text to, so a larger offset could find nothing
    // more. -5 becomes 0; 2000000 becomes 1000000, which gives an empty window with truncated
    // false.
    const int64_t o = std::max<int64_t>(0, std::min<int64_t>(1000000, intval(offset)));
    std::string s = "(function(){const offset=" + std::to_string(o) + ";const design=";
    s += truthy(design) ? "true" : "false";
    s += ";";
    s += BODY;
    s += "})()";
    return str(s);
}

// The style stays in the page until extractor_unmask_script is evaluated, so the two belong in
// pairs.
Pval extractor_mask_script() { return str(MASK); }
Pval extractor_unmask_script() { return str(UNMASK); }

}  // namespace halvex::market
