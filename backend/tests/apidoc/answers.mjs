// Checks answers the service gave against the API description: the status is
// one the operation documents, the content type one that status documents,
// and a JSON body fits that media type's schema (JSON Schema 2020-12, as
// OpenAPI 3.1 has it).

import { createRequire } from 'node:module';
import path from 'node:path';

// The validator comes from the tools folder that npm ci filled, named by
// APIDOC_TOOLS (ES modules do not read NODE_PATH).
const tools = process.env.APIDOC_TOOLS;
if (!tools) throw new Error('APIDOC_TOOLS names no folder with the validator installed');
const require = createRequire(path.join(tools, 'node_modules', 'loader.cjs'));
const Ajv2020 = require('ajv/dist/2020').default;
const addFormats = require('ajv-formats').default;

const kDocument = 'dealfeed:openapi.json';

function pointerOf(segments) {
  return '/' + segments.map((s) => String(s).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');
}

function at(document, pointer) {
  let node = document;
  for (const token of pointer.split('/').slice(1)) {
    node = node?.[token.replaceAll('~1', '/').replaceAll('~0', '~')];
  }
  return node;
}

// The object a reference names, and its pointer, followed as far as it goes.
function resolved(document, node, pointer) {
  while (node && typeof node.$ref === 'string' && node.$ref.startsWith('#/')) {
    pointer = node.$ref.slice(1);
    node = at(document, pointer);
  }
  return { node, pointer };
}

function baseType(contentType) {
  return contentType.split(';')[0].trim().toLowerCase();
}

function isJson(media) {
  return media === 'application/json' || media.endsWith('+json');
}

// One recorded answer: the request line, the status, the content type, a
// blank line, the body.
export function parseRecord(text) {
  const lines = text.split('\n');
  if (lines.length < 4 || lines[3] !== '') throw new Error('not a recorded answer');
  const [method, target = ''] = lines[0].split(' ');
  return {
    method,
    target,
    status: Number(lines[1]),
    contentType: lines[2],
    body: lines.slice(4).join('\n'),
  };
}

export class Description {
  constructor(document) {
    this.document = document;
    this.ajv = new Ajv2020({ strict: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addSchema(document, kDocument);
    this.templates = Object.keys(document.paths).map((template) => ({
      template,
      names: [...template.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]),
      pattern: new RegExp(
        '^' +
          template
            .split(/\{[^}]+\}/)
            .map((piece) => piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
            .join('([^/]+)') +
          '$',
      ),
    }));
  }

  // The path template that `path` answers to, or undefined.
  templateOf(path) {
    if (this.document.paths[path]) return path;
    return this.templates.find((t) => t.pattern.test(path))?.template;
  }

  // Whether the variables of `path` fit the schemas of the template's path
  // parameters: a request that does not (`/api/v1/topics/%2e%2e`) is none of
  // the operation's, and what the HTTP layer answers it is not described.
  variablesFit(template, path) {
    const t = this.templates.find((candidate) => candidate.template === template);
    const values = t?.pattern.exec(path)?.slice(1) ?? [];
    const parameters = this.document.paths[template].parameters ?? [];
    return (t?.names ?? []).every((name, i) => {
      const schema = parameters.find((p) => p.in === 'path' && p.name === name)?.schema;
      let value;
      try {
        value = decodeURIComponent(values[i]);
      } catch {
        return false;
      }
      return !schema || this.ajv.validate(schema, value);
    });
  }

  // What is wrong with `answer`, or null; `skipped` when the description
  // says nothing of its path.
  check(answer) {
    const path = answer.target.split('?')[0];
    const template = this.templateOf(path);
    if (!template) return { skipped: `${path} is not a path of the description` };
    if (!this.variablesFit(template, path)) {
      return { skipped: `${path} does not fit the parameters of ${template}` };
    }
    const method = answer.method === 'HEAD' ? 'get' : answer.method.toLowerCase();
    const operation = this.document.paths[template][method];
    if (!operation) {
      // What every path answers a method it does not take.
      return answer.status === 405 ? null : `${template} has no ${answer.method} operation`;
    }
    const responses = operation.responses ?? {};
    const statusKey = [String(answer.status), `${String(answer.status)[0]}XX`, 'default'].find(
      (key) => key in responses,
    );
    if (!statusKey) {
      return `${answer.method} ${template} does not document status ${answer.status}`;
    }
    const responsePointer = pointerOf(['paths', template, method, 'responses', statusKey]);
    const { node: response, pointer } = resolved(
      this.document,
      responses[statusKey],
      responsePointer,
    );
    const content = response?.content;
    const bodyless = answer.method === 'HEAD' || answer.body === '';
    if (!content) {
      return bodyless ? null : `status ${answer.status} documents no body, but one came`;
    }
    const media = baseType(answer.contentType);
    const declared = Object.keys(content).find((key) => baseType(key) === media);
    if (declared === undefined) {
      return `content type "${answer.contentType}" is not one of ${Object.keys(content).join(', ')}`;
    }
    if (bodyless || !isJson(media) || !content[declared].schema) return null;
    let body;
    try {
      body = JSON.parse(answer.body);
    } catch (e) {
      return `the body is not JSON: ${e.message}`;
    }
    const schemaPointer = pointer + pointerOf(['content', declared, 'schema']);
    const validate = this.ajv.getSchema(kDocument + '#' + schemaPointer);
    if (!validate) return `no schema at ${schemaPointer}`;
    if (validate(body)) return null;
    return `${schemaPointer}: ${this.ajv.errorsText(validate.errors, { dataVar: 'body' })}`;
  }
}
